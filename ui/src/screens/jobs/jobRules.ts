// The jobs screen's texts and choices, derived from plain records so that they can be checked
// without rendering. Time and locale are parameters: nothing here reads the clock.

export interface JobTimes {
  enabled: boolean;
  last_sync: string | null;
}

// The configuration store writes `last_sync` as local time, "%Y-%m-%d %I:%M %p".
const LAST_SYNC_FORM = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}) ([AP]M)$/;

export function parseLastSync(text: string | null): Date | null {
  const parts = text === null ? null : LAST_SYNC_FORM.exec(text);
  if (!parts) return null;
  const [year, month, day, hour12, minute] = parts.slice(1, 6).map(Number);
  if (hour12 < 1 || hour12 > 12 || minute > 59) return null;
  const hour = (hour12 % 12) + (parts[6] === 'PM' ? 12 : 0);
  const when = new Date(year, month - 1, day, hour, minute);
  // Date rolls 2026-02-31 over into March; such a text is not a date.
  if (when.getMonth() !== month - 1 || when.getDate() !== day) return null;
  return when;
}

export function lastSyncText(job: JobTimes, now: Date): string {
  if (!job.enabled) return 'Paused';
  if (!job.last_sync) return 'Never synced';
  const when = parseLastSync(job.last_sync);
  if (!when) return `Synced ${job.last_sync}`;
  const minutes = Math.max(1, Math.round((now.getTime() - when.getTime()) / 60000));
  if (minutes < 60) return `Synced ${minutes}m ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `Synced ${hours}h ago`;
  return `Synced ${job.last_sync}`;
}

export function intervalText(syncInterval: number): string {
  return syncInterval > 0 ? `every ${syncInterval} min` : 'manual';
}

export function cardStatus(job: JobTimes, now: Date): string {
  if (job.enabled) return lastSyncText(job, now);
  return job.last_sync ? `Paused · last ${job.last_sync}` : 'Paused';
}

const CALENDAR_PREFIX = /^calendar\s*[—-]\s*/i;

export function detailTitle(outlookName: string, googleName: string | undefined): string {
  const stripped = outlookName.replace(CALENDAR_PREFIX, '');
  return `${stripped || outlookName} → ${googleName ?? 'Google calendar'}`;
}

function isSameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function lastFullSyncText(jobs: readonly JobTimes[], now: Date, locale?: string): string {
  const times = jobs.map((job) => parseLastSync(job.last_sync)).filter((when): when is Date => when !== null);
  if (times.length === 0) return 'Never';
  const newest = new Date(Math.max(...times.map((when) => when.getTime())));
  const time = newest.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  return isSameDay(newest, now) ? `Today ${time}` : `${newest.toLocaleDateString(locale)} ${time}`;
}

export function jobsSubtitle(counts: { enabled: number; paused: number }): string {
  if (counts.enabled + counts.paused === 0) return 'Mirror your Outlook calendars into Google, automatically.';
  return `${counts.enabled} active · ${counts.paused} paused · running quietly in the background`;
}

export interface ChoiceGroup<Value> {
  label: string;
  choices: { value: Value; text: string }[];
}

interface Groupable {
  name: string;
}

// Groups by label and sorts labels and names with the locale's comparison, as people read them.
function groupChoices<Calendar extends Groupable, Value>(
  calendars: readonly Calendar[],
  labelOf: (calendar: Calendar) => string,
  choiceOf: (calendar: Calendar) => { value: Value; text: string },
): ChoiceGroup<Value>[] {
  const byLabel = new Map<string, Calendar[]>();
  for (const calendar of calendars) {
    const label = labelOf(calendar);
    byLabel.set(label, [...(byLabel.get(label) ?? []), calendar]);
  }
  return [...byLabel.entries()]
    .sort(([a], [b]) => a.localeCompare(b))
    .map(([label, members]) => ({
      label,
      choices: [...members].sort((a, b) => a.name.localeCompare(b.name)).map(choiceOf),
    }));
}

export interface OutlookChoosable {
  id: number;
  name: string;
  event_count: number;
  account: string;
}

export function outlookChoiceGroups(calendars: readonly OutlookChoosable[]): ChoiceGroup<number>[] {
  return groupChoices(
    calendars,
    (calendar) => (calendar.account ?? '').trim() || 'Other calendars',
    (calendar) => ({ value: calendar.id, text: `${calendar.name} (${calendar.event_count} events)` }),
  );
}

export interface GoogleChoosable {
  id: string;
  name: string;
  account_id: string;
  account_email: string;
}

export function googleChoiceGroups(calendars: readonly GoogleChoosable[]): ChoiceGroup<string>[] {
  return groupChoices(
    calendars,
    (calendar) => calendar.account_email || calendar.account_id || 'Google account',
    (calendar) => ({ value: calendar.id, text: calendar.name }),
  );
}

// Two accounts may see the same calendar; the job takes the first account that lists it.
export function googleSelection(
  calendarId: string | null,
  calendars: readonly GoogleChoosable[],
): { google_calendar_id: string | null; google_account_id: string | null } {
  const owner = calendarId === null ? undefined : calendars.find((calendar) => calendar.id === calendarId);
  return { google_calendar_id: calendarId, google_account_id: owner?.account_id ?? null };
}

export function isNewOutlookCalendar(outlookCalendarId: number | null): boolean {
  return outlookCalendarId !== null && outlookCalendarId < 0;
}

/** What a number field of a job accepts, and what it says of anything else. */
export interface NumberLimits {
  min: number;
  max: number;
  problem: string;
}

export const WINDOW_DAYS: NumberLimits = { min: 0, max: 3650, problem: 'Enter whole days from 0 to 3650 (ten years).' };
export const SYNC_INTERVAL: NumberLimits = {
  min: 0,
  max: Number.MAX_SAFE_INTEGER,
  problem: 'Enter whole minutes, 0 or more (0 syncs manually only).',
};
export const DELETION_GUARD_PERCENT: NumberLimits = { min: 1, max: 100, problem: 'Enter a whole percentage from 1 to 100.' };

/**
 * The value a number field's text stands for, or null while it is none that the job may take: an
 * emptied field is a field being retyped, not 0.
 */
export function fieldValue(text: string, limits: NumberLimits): number | null {
  const trimmed = text.trim();
  if (!/^-?\d+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= limits.min && value <= limits.max ? value : null;
}
