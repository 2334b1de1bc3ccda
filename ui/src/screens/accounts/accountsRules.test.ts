import { describe, expect, it } from 'vitest';
import type { GoogleAccount, JobRecord, OutlookCalendar } from '../../api/types';
import { disconnectQuestion, googleAccountDetail, outlookAccountRows, outlookRowDetail } from './accountsRules';

const calendar = (id: number, account: string): OutlookCalendar => ({ id, name: `Calendar ${id}`, event_count: 0, account });
const job = (outlookCalendarId: number | null) => ({ id: `pair_${outlookCalendarId}`, outlook_calendar_id: outlookCalendarId }) as JobRecord;
const account = (changes: Partial<GoogleAccount>): GoogleAccount => ({
  id: 'ana@example.com', email: 'ana@example.com', connected: true, needs_reconnect: false, calendar_count: 1, job_count: 1, ...changes,
});

describe('outlookAccountRows', () => {
  it('groups calendars by account in order of appearance and counts the jobs on each', () => {
    const calendars = [calendar(1, 'ann@example.com'), calendar(2, ''), calendar(3, 'ann@example.com')];
    expect(outlookAccountRows(calendars, [job(1), job(3), job(2), job(99)])).toEqual([
      { label: 'ann@example.com', calendarCount: 2, jobCount: 2 },
      // A job whose calendar is not listed counts here, as the row exists.
      { label: 'Outlook', calendarCount: 1, jobCount: 2 },
    ]);
  });

  it('drops jobs of unlisted calendars when there is no unlabelled row', () => {
    expect(outlookAccountRows([calendar(1, 'ann@example.com')], [job(99)])).toEqual([
      { label: 'ann@example.com', calendarCount: 1, jobCount: 0 },
    ]);
  });

  it.each([
    [{ label: 'x', calendarCount: 1, jobCount: 1 }, '1 calendar · used by 1 job'],
    [{ label: 'x', calendarCount: 0, jobCount: 2 }, '0 calendars · used by 2 jobs'],
  ])('words %j as "%s"', (row, text) => {
    expect(outlookRowDetail(row)).toBe(text);
  });
});

describe('Google account texts', () => {
  it.each([
    [account({ calendar_count: 3, job_count: 1 }), '3 calendars · used by 1 job'],
    [account({ calendar_count: 1, job_count: 0 }), '1 calendar · used by 0 jobs'],
    [account({ connected: false }), 'Sign-in needed · reset connection to resume syncing'],
    [account({ connected: false, needs_reconnect: true, job_count: 2 }), 'Google no longer accepts this sign-in · 2 jobs skip their runs until you reconnect'],
    [account({ connected: false, needs_reconnect: true, job_count: 1 }), 'Google no longer accepts this sign-in · 1 job skips its runs until you reconnect'],
    [account({ connected: false, needs_reconnect: true, job_count: 0 }), 'Google no longer accepts this sign-in · reconnect to use it again'],
  ])('detail of %j', (record, text) => {
    expect(googleAccountDetail(record)).toBe(text);
  });

  it.each([
    [account({ job_count: 2 }), 'Disconnect ana@example.com? 2 sync job(s) use this account and will need a new Google destination.'],
    [account({ job_count: 0 }), 'Disconnect ana@example.com?'],
    [undefined, 'Disconnect this Google account?'],
  ])('asks before disconnecting %j', (record, question) => {
    expect(disconnectQuestion(record)).toBe(question);
  });
});
