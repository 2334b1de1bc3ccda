import { describe, expect, it } from 'vitest';
import {
  agendaDays,
  monthDays,
  parseIso,
  rangeLabel,
  stepAnchor,
  timeLabel,
  timeStamp,
  weekDays,
  whenLabel,
  type CalendarView,
} from './calendarDates';

// Runs in Europe/Berlin (see vite.config.ts): clocks go forward on 29 March 2026 and back on
// 25 October 2026.
const day = (month: number, date: number, year = 2026) => new Date(year, month - 1, date);
const iso = (when: Date) =>
  `${when.getFullYear()}-${String(when.getMonth() + 1).padStart(2, '0')}-${String(when.getDate()).padStart(2, '0')}`;
const plain = (text: string) => text.replace(/\u202f/g, ' ');

it('runs in a zone with daylight saving', () => {
  expect(day(3, 30).getTime() - day(3, 29).getTime()).toBe(23 * 3600000);
});

describe('reading stored times', () => {
  it.each([
    ['local wall time', '2026-01-05T09:15:00', new Date(2026, 0, 5, 9, 15)],
    ['a bare date is local midnight, not UTC', '2026-01-05', day(1, 5)],
    ['a fraction is ignored', '2026-01-05T09:15:00.250', new Date(2026, 0, 5, 9, 15)],
    ['UTC offset', '2026-01-05T08:15:00+00:00', new Date(2026, 0, 5, 9, 15)],
    ['Z', '2026-07-05T07:15:00Z', new Date(2026, 6, 5, 9, 15)],
    ['negative offset', '2026-01-05T03:15:00-05:00', new Date(2026, 0, 5, 9, 15)],
    ['not a date', 'Monday, January 5, 2026 at 9:00:00 AM', null],
    ['day beyond the month', '2026-02-30T10:00:00', null],
    ['hour 24', '2026-02-03T24:00:00', null],
    ['empty', '', null],
    ['missing', null, null],
  ])('%s', (_case, text, expected) => {
    expect(parseIso(text)).toEqual(expected);
  });
});

describe('days of each view', () => {
  it.each<[string, CalendarView, Date, string, string, number, string]>([
    ['week across spring forward', 'week', day(3, 25), '2026-03-23', '2026-03-29', 7, 'Mar 23 – Mar 29, 2026'],
    ['a Sunday belongs to the week before', 'week', day(3, 29), '2026-03-23', '2026-03-29', 7, 'Mar 23 – Mar 29, 2026'],
    ['week across a month end', 'week', day(4, 1), '2026-03-30', '2026-04-05', 7, 'Mar 30 – Apr 5, 2026'],
    ['week across the year end', 'week', day(12, 31, 2025), '2025-12-29', '2026-01-04', 7, 'Dec 29, 2025 – Jan 4, 2026'],
    ['month of six weeks', 'month', day(3, 15), '2026-02-23', '2026-04-05', 42, 'March 2026'],
    ['36th day in the next month: five weeks', 'month', day(2, 10), '2026-01-26', '2026-03-01', 35, 'February 2026'],
    ['five weeks across fall back', 'month', day(10, 31), '2026-09-28', '2026-11-01', 35, 'October 2026'],
    ['agenda from the anchor across DST and a month end', 'agenda', day(3, 22), '2026-03-22', '2026-04-04', 14, 'Mar 22 – Apr 4, 2026'],
  ])('%s', (_case, view, anchor, first, last, count, label) => {
    const days = { week: weekDays, month: monthDays, agenda: agendaDays }[view](anchor);
    expect([iso(days[0]), iso(days[days.length - 1]), days.length]).toEqual([first, last, count]);
    days.forEach((date, index) => {
      expect(date.getHours()).toBe(0);
      if (index > 0) expect(date.getDate()).not.toBe(days[index - 1].getDate());
    });
    expect(rangeLabel(view, anchor, 'en-US')).toBe(label);
  });

  it.each<[CalendarView, Date, 1 | -1, string]>([
    ['month', day(1, 31), 1, '2026-02-01'],
    ['month', day(1, 31), -1, '2025-12-01'],
    ['week', day(3, 25), 1, '2026-04-01'],
    ['week', day(4, 1), -1, '2026-03-25'],
    ['agenda', day(3, 22), 1, '2026-04-05'],
  ])('%s step %i from %s', (view, anchor, direction, expected) => {
    const next = stepAnchor(view, anchor, direction);
    expect([iso(next), next.getHours()]).toEqual([expected, 0]);
  });
});

describe('labels', () => {
  it.each([
    [new Date(2026, 0, 5, 9, 0), '9 am'],
    [new Date(2026, 0, 5, 9, 30), '9:30 am'],
    [new Date(2026, 0, 5, 0, 0), '12 am'],
    [new Date(2026, 0, 5, 22, 5), '10:05 pm'],
  ])('time label of %s', (when, expected) => {
    expect(plain(timeLabel(when, 'en-US'))).toBe(expected);
  });

  it.each([
    [null, '—'],
    ['', '—'],
    ['last Tuesday', 'last Tuesday'],
    ['2026-01-05T09:05:00', 'Jan 5, 9:05 AM'],
  ])('time stamp of %j', (text, expected) => {
    expect(plain(timeStamp(text, 'en-US'))).toBe(expected);
  });

  it.each([
    ['all day, one day', '2026-01-05', '2026-01-06', true, 'Mon, Jan 5 · All day'],
    ['all day on the short DST day', '2026-03-29', '2026-03-30', true, 'Sun, Mar 29 · All day'],
    ['all day, three days', '2026-01-05', '2026-01-08', true, 'Mon, Jan 5 – Wed, Jan 7 · All day'],
    ['same day', '2026-01-05T09:00:00', '2026-01-05T10:30:00', false, 'Mon, Jan 5 · 9 am – 10:30 am'],
    ['overnight', '2026-01-05T23:00:00', '2026-01-06T01:00:00', false, 'Mon, Jan 5 11 pm – Tue, Jan 6 1 am'],
  ])('when label: %s', (_case, start, end, allDay, expected) => {
    expect(plain(whenLabel(parseIso(start)!, parseIso(end)!, allDay, 'en-US'))).toBe(expected);
  });
});
