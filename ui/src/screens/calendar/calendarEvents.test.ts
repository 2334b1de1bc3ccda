import { describe, expect, it } from 'vitest';
import {
  calendarSubtitle,
  googleEventLink,
  initials,
  isShown,
  jobColours,
  placeEvent,
  shortEventId,
  statusCounts,
  touchesDay,
  type EventStatus,
} from './calendarEvents';

// Runs in Europe/Berlin (see vite.config.ts).
const event = (start: string | null, end: string | null, allDay = false) => ({
  pair_id: 'p',
  outlook_id: '1',
  start_time: start,
  end_time: end,
  all_day: allDay,
});
const local = (text: string) => new Date(text);

describe('placing an event in time', () => {
  it.each([
    ['end before start gets half an hour', '2026-01-05T10:00:00', '2026-01-05T10:00:00', false, '2026-01-05T10:30:00', false],
    ['overnight timed event is multi-day', '2026-01-05T23:00:00', '2026-01-06T01:00:00', false, '2026-01-06T01:00:00', true],
    ['ending at midnight stays on its day', '2026-01-05T22:00:00', '2026-01-06T00:00:00', false, '2026-01-06T00:00:00', false],
    ['all-day is multi-day', '2026-01-05T00:00:00', '2026-01-06T00:00:00', true, '2026-01-06T00:00:00', true],
    ['a UTC time is shown locally', '2026-01-05T08:00:00+00:00', '2026-01-05T09:00:00+00:00', false, '2026-01-05T10:00:00', false],
  ])('%s', (_case, start, end, allDay, expectedEnd, multiDay) => {
    const placed = placeEvent(event(start, end, allDay))!;
    expect([placed.end, placed.multiDay, placed.key]).toEqual([local(expectedEnd), multiDay, 'p:1']);
  });

  it.each([
    ['start', 'soon', '2026-01-05T10:00:00'],
    ['end', '2026-01-05T10:00:00', null],
  ])('an unreadable %s leaves the event out', (_case, start, end) => {
    expect(placeEvent(event(start, end))).toBeNull();
  });

  it.each([
    ['overnight event, its first day', '2026-01-05T23:00:00', '2026-01-06T01:00:00', '2026-01-05', true],
    ['overnight event, its second day', '2026-01-05T23:00:00', '2026-01-06T01:00:00', '2026-01-06', true],
    ['ending at the day start', '2026-01-05T22:00:00', '2026-01-06T00:00:00', '2026-01-06', false],
    ['just after the short DST day', '2026-03-30T00:00:00', '2026-03-30T00:30:00', '2026-03-29', false],
    ['late on the long DST day', '2026-10-25T23:30:00', '2026-10-26T00:00:00', '2026-10-25', true],
  ])('touches a day: %s', (_case, start, end, dayText, expected) => {
    const placed = placeEvent(event(start, end))!;
    expect(touchesDay(placed, local(`${dayText}T00:00:00`))).toBe(expected);
  });
});

describe('job colours', () => {
  it('follows the app list, then places unknown jobs after it, wrapping after six', () => {
    const app = ['a', 'b', 'c', 'd', 'e', 'f', 'g'];
    const colours = jobColours(app, [{ id: 'x', name: 'X' }, { id: 'a', name: 'A' }, { id: 'y', name: 'Y' }]);
    expect([colours.get('a'), colours.get('g'), colours.get('x'), colours.get('y')]).toEqual([
      '#3b5be0',
      '#3b5be0',
      '#16857a', // (7 + 0) mod 6
      '#8a3fb8', // (7 + 2) mod 6
    ]);
  });
});

describe('filters and counts', () => {
  const events: { pair_id: string; status: EventStatus }[] = [
    { pair_id: 'a', status: 'synced' },
    { pair_id: 'a', status: 'error' },
    { pair_id: 'b', status: 'error' },
    { pair_id: 'b', status: 'hidden' },
    { pair_id: 'a', status: 'deleted_in_google' },
  ];

  it('counts each status among the jobs switched on', () => {
    expect(statusCounts(events, new Set(['b']))).toEqual({
      synced: 1, pending: 0, skipped: 0, error: 1, hidden: 0, changed_in_google: 0, deleted_in_google: 1,
    });
  });

  it.each<[string, string[], EventStatus | null, boolean[]]>([
    ['everything', [], null, [true, true, true, true, true]],
    ['a job off', ['a'], null, [false, false, true, true, false]],
    ['one status', [], 'error', [false, true, true, false, false]],
    ['both', ['b'], 'error', [false, true, false, false, false]],
    ['a status found by a check of Google', [], 'deleted_in_google', [false, false, false, false, true]],
  ])('shows %s', (_case, off, filter, expected) => {
    expect(events.map((e) => isShown(e, new Set(off), filter))).toEqual(expected);
  });
});

describe('header subtitle', () => {
  const captured = (at: string | null) => ({ captured_at: at });
  it.each([
    ['loading', true, [], 2, 'Loading cached events…'],
    ['nothing cached', false, [], 0, 'No events cached yet. Refresh to read your Outlook calendars.'],
    ['one job, one event', false, [captured('2026-01-05T09:05:00')], 1, '1 events across 1 job · from Outlook jan 5, 9:05 am'],
    [
      'newest capture among several jobs',
      false,
      [captured('2026-01-05T09:05:00'), captured(null), captured('2026-01-06T14:00:00')],
      3,
      '3 events across 3 jobs · from Outlook jan 6, 2:00 pm',
    ],
  ])('%s', (_case, loading, events, jobs, expected) => {
    expect(calendarSubtitle(loading, events, jobs, 'en-US').replace(/\u202f/g, ' ')).toBe(expected);
  });
});

describe('detail panel texts', () => {
  it('links to the Google event page with the event and calendar id in Base64 without padding', () => {
    const link = new URL(googleEventLink('abc123', 'team@group.calendar.google.com')!);
    const eid = link.searchParams.get('eid')!;
    expect(`${link.origin}${link.pathname}`).toBe('https://calendar.google.com/calendar/event');
    expect(eid.endsWith('=')).toBe(false);
    expect(atob(eid)).toBe('abc123 team@group.calendar.google.com');
  });

  it.each([
    ['no Google copy', null, 'cal'],
    ['no Google calendar', 'abc', null],
  ])('has no link with %s', (_case, eventId, calendarId) => {
    expect(googleEventLink(eventId, calendarId)).toBeNull();
  });

  it.each([
    ['abcdefghij0123456789', 'abcdef…456789'],
    ['abcdefghij0123', 'abcdefghij0123'],
  ])('shortens %s', (id, expected) => {
    expect(shortEventId(id)).toBe(expected);
  });

  it.each([
    ['Ada Lovelace', 'x@y', 'AL'],
    ['', 'grace.hopper@navy.example', 'GH'],
    ['  émile   zola  third ', '', 'ÉZ'],
    ['', 'solo@', 'S'],
    ['', '_-.', ''],
  ])('initials of %j %j', (name, email, expected) => {
    expect(initials(name, email)).toBe(expected);
  });
});
