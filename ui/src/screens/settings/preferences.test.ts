import { describe, expect, it } from 'vitest';
import { preferenceEffects } from './preferenceEffects';
import { DEFAULT_PREFERENCES, PREFERENCES_KEY, readPreferences, type Preferences } from './preferences';

function storageWith(value: string | null) {
  return { getItem: () => value, setItem: () => undefined };
}

describe('readPreferences', () => {
  it.each([
    ['nothing stored', null, {}],
    ['an unreadable value', '{not json', {}],
    ['a value that is no object', '[true]', {}],
    ['an older object without newer members', '{"theme": "dark", "hideDockIcon": true}', { theme: 'dark', hideDockIcon: true }],
    ['members of the wrong type', '{"theme": "blue", "launchOnStartup": "no"}', {}],
  ] as [string, string | null, Partial<Preferences>][])('lays %s over the defaults', (_, stored, expected) => {
    expect(readPreferences(storageWith(stored))).toEqual({ ...DEFAULT_PREFERENCES, ...expected });
  });

  it('gives the defaults when the storage itself fails', () => {
    const blocked = { getItem: () => { throw new Error('SecurityError'); }, setItem: () => undefined };
    expect(readPreferences(blocked)).toEqual(DEFAULT_PREFERENCES);
  });

  it('reads under its own key', () => {
    const seen: string[] = [];
    readPreferences({ getItem: (key) => (seen.push(key), null), setItem: () => undefined });
    expect(seen).toEqual([PREFERENCES_KEY]);
  });
});

describe('preferenceEffects', () => {
  it('at start: shows the window, turns launch at login on and pushes every setting', () => {
    expect(preferenceEffects(null, DEFAULT_PREFERENCES)).toEqual([
      { kind: 'show-window', visible: true },
      { kind: 'launch-at-login', enabled: true },
      { kind: 'keep-running', enabled: true },
      { kind: 'dock-visible', visible: true },
      { kind: 'ask-notification-permission' },
      { kind: 'theme', attribute: null },
    ]);
  });

  it('at start in the menu bar: hides the window', () => {
    expect(preferenceEffects(null, { ...DEFAULT_PREFERENCES, startInMenuBar: true })[0]).toEqual({ kind: 'show-window', visible: false });
  });

  it.each([
    [{ theme: 'dark' }, [{ kind: 'theme', attribute: 'dark' }]],
    [{ hideDockIcon: true }, [{ kind: 'dock-visible', visible: false }]],
    [{ keepRunningWhenClosed: false }, [{ kind: 'keep-running', enabled: false }]],
    [{ launchOnStartup: false }, [{ kind: 'launch-at-login', enabled: false }]],
    [{ notificationsEnabled: false }, []],
    [{ notifyOnComplete: true }, []],
    [{ startInMenuBar: true }, []],
  ] as [Partial<Preferences>, unknown[]][])('on changing %j: %j', (change, effects) => {
    expect(preferenceEffects(DEFAULT_PREFERENCES, { ...DEFAULT_PREFERENCES, ...change })).toEqual(effects);
  });

  it('asks for permission when notifications are switched back on', () => {
    const off = { ...DEFAULT_PREFERENCES, notificationsEnabled: false };
    expect(preferenceEffects(off, DEFAULT_PREFERENCES)).toEqual([{ kind: 'ask-notification-permission' }]);
  });

  it('removes the theme attribute for "System"', () => {
    const dark = { ...DEFAULT_PREFERENCES, theme: 'dark' as const };
    expect(preferenceEffects(dark, DEFAULT_PREFERENCES)).toEqual([{ kind: 'theme', attribute: null }]);
  });
});
