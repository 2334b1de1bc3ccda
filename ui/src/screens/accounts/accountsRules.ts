// Rows and texts of the accounts screen.
import type { GoogleAccount, JobRecord, OutlookCalendar } from '../../api/types';

export const DEFAULT_ACCOUNTS_STATUS =
  'Reset connection refreshes Google sign-in without removing calendar entries or changing your jobs. The first sync afterward skips deletions.';

const UNLABELLED_OUTLOOK = 'Outlook';

export function counted(count: number, word: string): string {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

export interface OutlookAccountRow {
  label: string;
  calendarCount: number;
  jobCount: number;
}

function accountLabel(calendar: OutlookCalendar): string {
  return calendar.account || UNLABELLED_OUTLOOK;
}

/** One row per Outlook account label, in the order the calendars name them. */
export function outlookAccountRows(calendars: OutlookCalendar[], jobs: JobRecord[]): OutlookAccountRow[] {
  const rows = new Map<string, OutlookAccountRow>();
  for (const calendar of calendars) {
    const label = accountLabel(calendar);
    const row = rows.get(label) ?? { label, calendarCount: 0, jobCount: 0 };
    row.calendarCount += 1;
    rows.set(label, row);
  }
  const labelById = new Map(calendars.map((calendar) => [calendar.id, accountLabel(calendar)]));
  for (const job of jobs) {
    // A job whose calendar is not listed counts under the unlabelled row, if there is one.
    const label = labelById.get(job.outlook_calendar_id ?? Number.NaN) ?? UNLABELLED_OUTLOOK;
    const row = rows.get(label);
    if (row) row.jobCount += 1;
  }
  return [...rows.values()];
}

export function outlookRowDetail(row: OutlookAccountRow): string {
  return `${counted(row.calendarCount, 'calendar')} · used by ${counted(row.jobCount, 'job')}`;
}

function skippedJobsText(jobCount: number): string {
  if (jobCount === 0) return 'reconnect to use it again';
  if (jobCount === 1) return '1 job skips its runs until you reconnect';
  return `${jobCount} jobs skip their runs until you reconnect`;
}

export function googleAccountDetail(account: GoogleAccount): string {
  if (account.needs_reconnect) return `Google no longer accepts this sign-in · ${skippedJobsText(account.job_count)}`;
  if (!account.connected) return 'Sign-in needed · reset connection to resume syncing';
  return `${counted(account.calendar_count, 'calendar')} · used by ${counted(account.job_count, 'job')}`;
}

export function accountPill(account: GoogleAccount): string {
  if (account.needs_reconnect) return 'Reconnect needed';
  return account.connected ? 'Connected' : 'Sign-in needed';
}

export function disconnectQuestion(account: GoogleAccount | undefined): string {
  if (!account) return 'Disconnect this Google account?';
  if (account.job_count > 0) {
    return `Disconnect ${account.email}? ${account.job_count} sync job(s) use this account and will need a new Google destination.`;
  }
  return `Disconnect ${account.email}?`;
}
