// What the preferences make the desktop app do, at start and when one of them changes.
import { themeAttribute, type Preferences } from './preferences';

export type PreferenceEffect =
  | { kind: 'show-window'; visible: boolean }
  | { kind: 'launch-at-login'; enabled: boolean }
  | { kind: 'keep-running'; enabled: boolean }
  | { kind: 'dock-visible'; visible: boolean }
  | { kind: 'ask-notification-permission' }
  | { kind: 'theme'; attribute: 'light' | 'dark' | null };

/** The effects of starting with `next` (`previous` null) or of changing `previous` into `next`. */
export function preferenceEffects(previous: Preferences | null, next: Preferences): PreferenceEffect[] {
  const changed = (key: keyof Preferences) => previous === null || previous[key] !== next[key];
  const effects: PreferenceEffect[] = [];
  if (previous === null) effects.push({ kind: 'show-window', visible: !next.startInMenuBar });
  if (changed('launchOnStartup')) effects.push({ kind: 'launch-at-login', enabled: next.launchOnStartup });
  if (changed('keepRunningWhenClosed')) {
    effects.push({ kind: 'keep-running', enabled: next.keepRunningWhenClosed });
  }
  if (changed('hideDockIcon')) effects.push({ kind: 'dock-visible', visible: !next.hideDockIcon });
  if (changed('notificationsEnabled') && next.notificationsEnabled) {
    effects.push({ kind: 'ask-notification-permission' });
  }
  if (changed('theme')) effects.push({ kind: 'theme', attribute: themeAttribute(next.theme) });
  return effects;
}
