// The switches of the settings screen and its footer text.
import type { SwitchPreference } from './preferences';
import type { UpdateState } from './updates';

export interface SwitchSetting {
  title: string;
  description: string;
  preference: SwitchPreference;
}

export const APP_SWITCHES: SwitchSetting[] = [
  { title: 'Launch on startup', description: 'Open Sennaro when you log in to your Mac.', preference: 'launchOnStartup' },
  { title: 'Start in the menu bar', description: 'Launch hidden, without opening the window.', preference: 'startInMenuBar' },
  { title: 'Keep running when window closes', description: 'Continue syncing from the menu bar.', preference: 'keepRunningWhenClosed' },
  { title: 'Hide Dock icon', description: 'Run from the menu bar only, with no Dock icon.', preference: 'hideDockIcon' },
];

export const NOTIFICATION_SWITCHES: SwitchSetting[] = [
  { title: 'Enable notifications', description: 'Master switch for all Sennaro notifications.', preference: 'notificationsEnabled' },
  { title: 'New events', description: 'Notify when an event is added to Google.', preference: 'notifyOnNewEvents' },
  { title: 'Changed events', description: 'Notify when a synced event is updated.', preference: 'notifyOnChangedEvents' },
  { title: 'Deleted events', description: 'Notify when an event is removed from Google.', preference: 'notifyOnDeletedEvents' },
  { title: 'Sync errors', description: 'Get a notification if a job needs attention.', preference: 'notifyOnErrors' },
  { title: 'Every completed sync', description: 'Off keeps things quiet during the day.', preference: 'notifyOnComplete' },
];

export function footerText(version: string, update: UpdateState): string {
  const base = `Sennaro ${version}`;
  return update.message ? `${base} · ${update.message}` : base;
}
