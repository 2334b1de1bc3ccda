// The interface's preferences, kept in the web view's local storage and nowhere else.

export type Theme = 'light' | 'dark' | 'system';

export interface Preferences {
  theme: Theme;
  launchOnStartup: boolean;
  startInMenuBar: boolean;
  keepRunningWhenClosed: boolean;
  hideDockIcon: boolean;
  notificationsEnabled: boolean;
  notifyOnNewEvents: boolean;
  notifyOnChangedEvents: boolean;
  notifyOnDeletedEvents: boolean;
  notifyOnErrors: boolean;
  notifyOnComplete: boolean;
}

export type SwitchPreference = Exclude<keyof Preferences, 'theme'>;

export const PREFERENCES_KEY = 'tavrin-app-settings';
export const READY_DISMISSED_KEY = 'tavrin-outlook-ready-dismissed';

export const DEFAULT_PREFERENCES: Preferences = {
  theme: 'system',
  launchOnStartup: true,
  startInMenuBar: false,
  keepRunningWhenClosed: true,
  hideDockIcon: false,
  notificationsEnabled: true,
  notifyOnNewEvents: true,
  notifyOnChangedEvents: true,
  notifyOnDeletedEvents: true,
  notifyOnErrors: true,
  notifyOnComplete: false,
};

/** The part of local storage the preferences use; passed in so that rules stay testable. */
export type PreferenceStorage = Pick<Storage, 'getItem' | 'setItem'>;

function isTheme(value: unknown): value is Theme {
  return value === 'light' || value === 'dark' || value === 'system';
}

// A member of the wrong type would switch a behaviour on or off by accident: it keeps its default.
function laidOverDefaults(stored: Record<string, unknown>): Preferences {
  const preferences = { ...DEFAULT_PREFERENCES };
  if (isTheme(stored.theme)) preferences.theme = stored.theme;
  for (const key of Object.keys(DEFAULT_PREFERENCES) as (keyof Preferences)[]) {
    const value = stored[key];
    if (key !== 'theme' && typeof value === 'boolean') preferences[key] = value;
  }
  return preferences;
}

/** The stored preferences laid over the defaults; anything unreadable gives the defaults. */
export function readPreferences(storage: PreferenceStorage): Preferences {
  try {
    const stored: unknown = JSON.parse(storage.getItem(PREFERENCES_KEY) ?? 'null');
    if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) {
      return { ...DEFAULT_PREFERENCES };
    }
    return laidOverDefaults(stored as Record<string, unknown>);
  } catch {
    return { ...DEFAULT_PREFERENCES };
  }
}

export function writePreferences(storage: PreferenceStorage, preferences: Preferences): void {
  try {
    storage.setItem(PREFERENCES_KEY, JSON.stringify(preferences));
  } catch {
    // A full or blocked storage keeps the preferences for this session only.
  }
}

export function readReadyDismissed(storage: Pick<Storage, 'getItem'>): boolean {
  try {
    return storage.getItem(READY_DISMISSED_KEY) === '1';
  } catch {
    return false;
  }
}

export function writeReadyDismissed(storage: PreferenceStorage): void {
  try {
    storage.setItem(READY_DISMISSED_KEY, '1');
  } catch {
    // As above: remembered for this session only.
  }
}

/** The `data-theme` attribute of the document root for a theme, or null to follow the system. */
export function themeAttribute(theme: Theme): 'light' | 'dark' | null {
  return theme === 'system' ? null : theme;
}
