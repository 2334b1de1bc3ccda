import { describe, expect, it } from 'vitest';
import {
  cardStatus,
  DELETION_GUARD_PERCENT,
  detailTitle,
  fieldValue,
  googleChoiceGroups,
  googleSelection,
  intervalText,
  jobsSubtitle,
  lastFullSyncText,
  lastSyncText,
  outlookChoiceGroups,
  parseLastSync,
  SYNC_INTERVAL,
  WINDOW_DAYS,
} from './jobRules';

const NOW = new Date(2026, 0, 15, 14, 30, 0);

describe('last sync of a job', () => {
  it.each([
    ['paused wins over a stored time', false, '2026-01-15 02:29 PM', 'Paused'],
    ['never synced', true, null, 'Never synced'],
    ['unreadable text is shown as stored', true, 'yesterday-ish', 'Synced yesterday-ish'],
    ['impossible date is not a date', true, '2026-02-31 10:00 AM', 'Synced 2026-02-31 10:00 AM'],
    ['hour 13 in 12-hour form is not a date', true, '2026-01-15 13:00 PM', 'Synced 2026-01-15 13:00 PM'],
    ['seconds ago count as one minute', true, '2026-01-15 02:30 PM', 'Synced 1m ago'],
    ['a time in the future counts as one minute', true, '2026-01-15 03:30 PM', 'Synced 1m ago'],
    ['minutes', true, '2026-01-15 02:01 PM', 'Synced 29m ago'],
    ['59 minutes stay minutes', true, '2026-01-15 01:31 PM', 'Synced 59m ago'],
    ['60 minutes become an hour', true, '2026-01-15 01:30 PM', 'Synced 1h ago'],
    ['90 minutes round up to 2 hours', true, '2026-01-15 01:00 PM', 'Synced 2h ago'],
    ['midnight in 12-hour form', true, '2026-01-15 12:10 AM', 'Synced 14h ago'],
    ['23.4 hours round down to 23', true, '2026-01-14 03:06 PM', 'Synced 23h ago'],
    ['23.5 hours round up to a day: the stored text', true, '2026-01-14 03:00 PM', 'Synced 2026-01-14 03:00 PM'],
  ])('%s', (_case, enabled, lastSync, expected) => {
    expect(lastSyncText({ enabled, last_sync: lastSync }, NOW)).toBe(expected);
  });

  it('reads noon and midnight of the 12-hour form', () => {
    expect(parseLastSync('2026-01-15 12:00 PM')?.getHours()).toBe(12);
    expect(parseLastSync('2026-01-15 12:00 AM')?.getHours()).toBe(0);
  });
});

describe('card texts', () => {
  it.each([
    [5, 'every 5 min'],
    [0, 'manual'],
    [-3, 'manual'],
  ])('interval %i reads %s', (interval, expected) => {
    expect(intervalText(interval)).toBe(expected);
  });

  it.each([
    ['active', { enabled: true, last_sync: '2026-01-15 02:20 PM' }, 'Synced 10m ago'],
    ['paused with a last sync', { enabled: false, last_sync: '2026-01-15 02:20 PM' }, 'Paused · last 2026-01-15 02:20 PM'],
    ['paused without', { enabled: false, last_sync: null }, 'Paused'],
  ])('%s', (_case, job, expected) => {
    expect(cardStatus(job, NOW)).toBe(expected);
  });
});

describe('detail title', () => {
  it.each([
    ['Calendar — Work', 'Team', 'Work → Team'],
    ['calendar-Home', 'Team', 'Home → Team'],
    ['CALENDAR  —  Trips', undefined, 'Trips → Google calendar'],
    ['Calendar', 'Team', 'Calendar → Team'],
    ['Calendar — ', 'Team', 'Calendar —  → Team'],
    ['Calendars of Work', 'Team', 'Calendars of Work → Team'],
    ['Work — Calendar', 'Team', 'Work — Calendar → Team'],
  ])('%j', (outlook, google, expected) => {
    expect(detailTitle(outlook, google)).toBe(expected);
  });
});

describe('jobs summary texts', () => {
  it.each([
    ['no readable time', [{ enabled: true, last_sync: null }, { enabled: true, last_sync: 'soon' }], 'Never'],
    [
      'newest is today',
      [
        { enabled: true, last_sync: '2026-01-15 09:05 AM' },
        { enabled: false, last_sync: '2026-01-15 01:07 PM' },
        { enabled: true, last_sync: 'garbled' },
      ],
      'Today 1:07 PM',
    ],
    ['newest is an earlier day', [{ enabled: true, last_sync: '2026-01-14 11:45 PM' }], '1/14/2026 11:45 PM'],
  ])('last full sync: %s', (_case, jobs, expected) => {
    expect(lastFullSyncText(jobs, NOW, 'en-US').replace(/\u202f/g, ' ')).toBe(expected);
  });

  it.each([
    [{ enabled: 0, paused: 0 }, 'Mirror your Outlook calendars into Google, automatically.'],
    [{ enabled: 0, paused: 1 }, '0 active · 1 paused · running quietly in the background'],
    [{ enabled: 2, paused: 1 }, '2 active · 1 paused · running quietly in the background'],
  ])('subtitle for %j', (counts, expected) => {
    expect(jobsSubtitle(counts)).toBe(expected);
  });
});

describe('calendar choosers', () => {
  it('groups Outlook calendars by trimmed account and sorts with the locale', () => {
    const groups = outlookChoiceGroups([
      { id: 3, name: 'zeta', event_count: 1, account: ' work@corp.example ' },
      { id: -7, name: 'Ärzte', event_count: 0, account: '' },
      { id: 1, name: 'Birthdays', event_count: 12, account: 'work@corp.example' },
      { id: 2, name: 'alpha', event_count: 4, account: 'Ämter' },
      { id: 4, name: 'Zoo', event_count: 2, account: '   ' },
    ]);
    expect(groups).toEqual([
      { label: 'Ämter', choices: [{ value: 2, text: 'alpha (4 events)' }] },
      {
        label: 'Other calendars',
        choices: [
          { value: -7, text: 'Ärzte (0 events)' },
          { value: 4, text: 'Zoo (2 events)' },
        ],
      },
      {
        label: 'work@corp.example',
        choices: [
          { value: 1, text: 'Birthdays (12 events)' },
          { value: 3, text: 'zeta (1 events)' },
        ],
      },
    ]);
  });

  const google = [
    { id: 'team@group', name: 'Team', account_id: 'acc-b', account_email: 'b@example.com' },
    { id: 'primary-a', name: 'ana', account_id: 'acc-a', account_email: '' },
    { id: 'team@group', name: 'Team', account_id: 'acc-a', account_email: '' },
    { id: 'x', name: 'Orphan', account_id: '', account_email: '' },
  ];

  it('groups Google calendars by address, else account id, else a generic label', () => {
    expect(googleChoiceGroups(google).map((group) => [group.label, group.choices.map((c) => c.text)])).toEqual([
      ['acc-a', ['ana', 'Team']],
      ['b@example.com', ['Team']],
      ['Google account', ['Orphan']],
    ]);
  });

  it.each([
    ['the first account listing the calendar', 'team@group', 'acc-b'],
    ['no account for an unknown calendar', 'gone', null],
    ['nothing for the empty choice', null, null],
  ])('a Google choice takes %s', (_case, calendarId, accountId) => {
    expect(googleSelection(calendarId, google)).toEqual({
      google_calendar_id: calendarId,
      google_account_id: accountId,
    });
  });
});

describe('a number field of a job', () => {
  it.each([
    ['a window in days', WINDOW_DAYS, '14', 14],
    ['blanks around it', WINDOW_DAYS, ' 3 ', 3],
    ['no window before now', WINDOW_DAYS, '0', 0],
    ['ten years', WINDOW_DAYS, '3650', 3650],
    ['an emptied field, not 0', WINDOW_DAYS, '', null],
    ['a field of blanks', WINDOW_DAYS, '  ', null],
    ['a window beyond ten years', WINDOW_DAYS, '3651', null],
    ['a negative window', WINDOW_DAYS, '-1', null],
    ['a fraction', WINDOW_DAYS, '1.5', null],
    ['an exponent', WINDOW_DAYS, '1e3', null],
    ['a manual job', SYNC_INTERVAL, '0', 0],
    ['a long interval', SYNC_INTERVAL, '10080', 10080],
    ['a negative interval', SYNC_INTERVAL, '-1', null],
    ['an emptied interval, not manual', SYNC_INTERVAL, '', null],
    ['the whole guard', DELETION_GUARD_PERCENT, '100', 100],
    ['a guard of nothing', DELETION_GUARD_PERCENT, '0', null],
    ['over a hundred percent', DELETION_GUARD_PERCENT, '101', null],
  ])('reads %s', (_case, limits, text, value) => {
    expect(fieldValue(text, limits)).toBe(value);
  });
});
