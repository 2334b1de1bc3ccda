// What the calendar screen derives from the cached events: where an event lies in time, which
// job colour and status label it carries, what the filters let through, and the texts and
// links of the header and the detail panel.
import type { EventSyncStatus } from '../../api/types';
import { addDays, parseIso, sameDay, startOfDay, timeStamp } from './calendarDates';

export type EventStatus = EventSyncStatus;

export const STATUS_ORDER: readonly EventStatus[] = [
  'synced',
  'pending',
  'skipped',
  'error',
  'hidden',
  'changed_in_google',
  'deleted_in_google',
];

export const STATUS_LABELS: Record<EventStatus, string> = {
  synced: 'Synced',
  pending: 'Update pending',
  skipped: 'Not synced',
  error: 'Sync error',
  hidden: 'Hidden',
  changed_in_google: 'Changed in Google',
  deleted_in_google: 'Deleted in Google',
};

export const JOB_COLOURS = ['#3b5be0', '#16857a', '#b4561f', '#8a3fb8', '#b8325a', '#4f7a1f'] as const;

const DEFAULT_DURATION_MS = 30 * 60000;

export interface TimedEvent {
  pair_id: string;
  outlook_id: string;
  start_time: string | null;
  end_time: string | null;
  all_day: boolean;
}

export interface Placed<Event> {
  event: Event;
  key: string;
  start: Date;
  end: Date;
  multiDay: boolean;
}

export function eventKey(event: Pick<TimedEvent, 'pair_id' | 'outlook_id'>): string {
  return `${event.pair_id}:${event.outlook_id}`;
}

// Null for an event whose times do not read: such events are counted but not drawn.
export function placeEvent<Event extends TimedEvent>(event: Event): Placed<Event> | null {
  const start = parseIso(event.start_time);
  const statedEnd = parseIso(event.end_time);
  if (!start || !statedEnd) return null;
  const end = statedEnd > start ? statedEnd : new Date(start.getTime() + DEFAULT_DURATION_MS);
  const multiDay = event.all_day || !sameDay(start, new Date(end.getTime() - 1));
  return { event, key: eventKey(event), start, end, multiDay };
}

// A day ends at the next local midnight, not 24 hours later: on the day of a daylight-saving
// change those differ by an hour, and an event right after midnight would land on two days.
type Timed = Pick<Placed<unknown>, 'start' | 'end'>;

function touchesBetween(placed: Timed, dayStart: number, nextDayStart: number): boolean {
  return placed.start.getTime() < nextDayStart && placed.end.getTime() > dayStart;
}

export function touchesDay(placed: Timed, day: Date): boolean {
  const dayStart = startOfDay(day);
  return touchesBetween(placed, dayStart.getTime(), addDays(dayStart, 1).getTime());
}

export function eventsOfDay<Event>(events: readonly Placed<Event>[], day: Date): Placed<Event>[] {
  const dayStart = startOfDay(day);
  const nextDayStart = addDays(dayStart, 1).getTime();
  return events.filter((placed) => touchesBetween(placed, dayStart.getTime(), nextDayStart));
}

// Multi-day events first, then by start: the order of month cells and agenda days.
export function dayListOrder(a: Placed<unknown>, b: Placed<unknown>): number {
  return Number(b.multiDay) - Number(a.multiDay) || a.start.getTime() - b.start.getTime();
}

export interface JobSummaryLike {
  id: string;
  name: string;
}

// Jobs of the app's list keep their place's colour; jobs only the events endpoint knows come
// after them, so two jobs never swap colours when the lists disagree for a moment.
export function jobColours(appJobIds: readonly string[], summaries: readonly JobSummaryLike[]): Map<string, string> {
  const colours = new Map<string, string>();
  appJobIds.forEach((id, index) => colours.set(id, JOB_COLOURS[index % JOB_COLOURS.length]));
  summaries.forEach((summary, index) => {
    if (!colours.has(summary.id)) {
      colours.set(summary.id, JOB_COLOURS[(appJobIds.length + index) % JOB_COLOURS.length]);
    }
  });
  return colours;
}

export interface StatusEvent {
  pair_id: string;
  status: EventStatus;
}

export function statusCounts(events: readonly StatusEvent[], jobsOff: ReadonlySet<string>): Record<EventStatus, number> {
  const counts = Object.fromEntries(STATUS_ORDER.map((status) => [status, 0])) as Record<EventStatus, number>;
  for (const event of events) {
    if (!jobsOff.has(event.pair_id) && event.status in counts) counts[event.status] += 1;
  }
  return counts;
}

export function isShown(event: StatusEvent, jobsOff: ReadonlySet<string>, statusFilter: EventStatus | null): boolean {
  return !jobsOff.has(event.pair_id) && (statusFilter === null || event.status === statusFilter);
}

export function calendarSubtitle(
  loading: boolean,
  events: readonly { captured_at: string | null }[],
  jobCount: number,
  locale?: string,
): string {
  if (loading) return 'Loading cached events…';
  if (events.length === 0) return 'No events cached yet. Refresh to read your Outlook calendars.';
  const latest = events.reduce<string>((newest, event) => {
    const captured = event.captured_at ?? '';
    return captured > newest ? captured : newest;
  }, '');
  const jobs = `${jobCount} job${jobCount === 1 ? '' : 's'}`;
  return `${events.length} events across ${jobs} · from Outlook ${timeStamp(latest, locale).toLowerCase()}`;
}

function base64OfText(text: string): string {
  const bytes = new TextEncoder().encode(text);
  return btoa(String.fromCharCode(...bytes));
}

export function googleEventLink(googleEventId: string | null, googleCalendarId: string | null): string | null {
  if (!googleEventId || !googleCalendarId) return null;
  const link = new URL('https://calendar.google.com/calendar/event');
  link.searchParams.set('eid', base64OfText(`${googleEventId} ${googleCalendarId}`).replace(/=+$/, ''));
  return link.toString();
}

export function shortEventId(id: string): string {
  return id.length > 14 ? `${id.slice(0, 6)}…${id.slice(-6)}` : id;
}

export function initials(name: string, email: string): string {
  return (name || email)
    .split(/[\s@._-]+/)
    .filter((piece) => piece.length > 0)
    .slice(0, 2)
    .map((piece) => piece[0].toUpperCase())
    .join('');
}

export interface RouteJob {
  name: string;
  outlook_calendar_id: number | null;
  google_calendar_id: string | null;
}

export interface SyncRoute {
  jobName: string;
  outlookText: string;
  googleText: string;
  googleCalendarId: string | null;
}

// The detail panel's "Outlook → Google" line, named as precisely as the known calendars allow.
export function syncRoute(
  pairId: string,
  job: RouteJob | undefined,
  outlook: { name: string; account?: string | null } | undefined,
  google: { name: string; account_email: string } | undefined,
): SyncRoute {
  const outlookAccount = outlook?.account ? ` · ${outlook.account}` : '';
  return {
    jobName: job?.name ?? pairId,
    outlookText: outlook ? `${outlook.name}${outlookAccount}` : `Calendar ${job?.outlook_calendar_id ?? ''}`.trim(),
    googleText: google ? `${google.name} · ${google.account_email}` : job?.google_calendar_id || 'Not set',
    googleCalendarId: job?.google_calendar_id ?? null,
  };
}
