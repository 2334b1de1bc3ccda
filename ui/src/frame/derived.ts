// Values the frame computes from its state for the screens, and the first-run gate.
import type { GoogleAccount, GoogleCalendar, JobRecord, OutlookCalendar, OutlookStatus } from '../api/types';

/** Outlook calendars by id, keyed by the id as text. */
export function outlookCalendarsById(calendars: OutlookCalendar[]): Map<string, OutlookCalendar> {
  return new Map(calendars.map((calendar) => [String(calendar.id), calendar]));
}

/** Google calendars by id; when two accounts see the same calendar, the last one wins. */
export function googleCalendarsById(calendars: GoogleCalendar[]): Map<string, GoogleCalendar> {
  return new Map(calendars.map((calendar) => [calendar.id, calendar]));
}

export function anyGoogleConnected(accounts: GoogleAccount[]): boolean {
  return accounts.some((account) => account.connected);
}

export function selectedJob(jobs: JobRecord[], selectedId: string | null): JobRecord | null {
  return jobs.find((job) => job.id === selectedId) ?? null;
}

export interface JobCounts {
  enabled: number;
  paused: number;
  tracked: number;
}

export function jobCounts(jobs: JobRecord[]): JobCounts {
  return {
    enabled: jobs.filter((job) => job.enabled).length,
    paused: jobs.filter((job) => !job.enabled).length,
    tracked: jobs.reduce((sum, job) => sum + (job.tracked_count ?? 0), 0),
  };
}

export type FirstRunGate = 'none' | 'outlook-setup' | 'ready';

/**
 * Which first-run screen replaces the normal screens. The setup screen returns whenever Outlook
 * stops being readable, also once jobs exist.
 */
export function firstRunGate(
  status: OutlookStatus | null,
  jobCount: number,
  readyDismissed: boolean,
): FirstRunGate {
  if (!status) return 'none';
  if (!status.calendar_accessible) return 'outlook-setup';
  if (jobCount === 0 && !readyDismissed) return 'ready';
  return 'none';
}
