import { describe, expect, it } from 'vitest';
import type { CalendarEvent, JobSummary } from '../../api/types';
import { calendarReducer, initialCalendarState, isAutoRefreshDue, type CalendarAction, type CalendarState } from './calendarState';

const job = (id: string): JobSummary => ({
  id,
  name: id,
  enabled: true,
  outlook_calendar_id: 1,
  google_calendar_id: 'g',
  google_account_id: 'a',
  last_sync: null,
  days_back: 7,
  days_ahead: 30,
});

const event = (pairId: string, outlookId: string, status: CalendarEvent['status'] = 'pending') =>
  ({ pair_id: pairId, outlook_id: outlookId, status, subject: outlookId }) as CalendarEvent;

const run = (actions: CalendarAction[]): CalendarState =>
  actions.reduce(calendarReducer, initialCalendarState(new Date(2026, 0, 7, 15, 20)));

describe('automatic refresh', () => {
  it.each<[string, CalendarAction[], boolean]>([
    ['while the first load runs', [], false],
    ['no events but jobs', [{ type: 'loaded', payload: { events: [], pairs: [job('a'), job('b')] } }], true],
    ['no events and no jobs', [{ type: 'loaded', payload: { events: [], pairs: [] } }], false],
    ['events cached', [{ type: 'loaded', payload: { events: [event('a', '1')], pairs: [job('a')] } }], false],
    [
      'once per visit, even when the refresh read nothing',
      [
        { type: 'loaded', payload: { events: [], pairs: [job('a'), job('b')] } },
        { type: 'refresh-started', automatic: true },
        { type: 'refreshed', payload: { events: [], pairs: [job('a'), job('b')], refreshed: ['a', 'b'], errors: {} } },
      ],
      false,
    ],
    [
      'a refresh by the user leaves the automatic one due',
      [
        { type: 'loaded', payload: { events: [], pairs: [job('a')] } },
        { type: 'refresh-started', automatic: false },
        { type: 'refresh-failed', error: 'A sync is running. Try again when it finishes.' },
      ],
      true,
    ],
  ])('%s', (_case, actions, due) => {
    expect(isAutoRefreshDue(run(actions))).toBe(due);
  });
});

describe('received events', () => {
  const loaded: CalendarAction = { type: 'loaded', payload: { events: [event('a', '1'), event('a', '2')], pairs: [job('a')] } };

  it('keeps the events shown when a refresh fails, and clears the old error on the next try', () => {
    const failed = run([loaded, { type: 'refresh-started', automatic: false }, { type: 'refresh-failed', error: 'busy' }]);
    expect([failed.events.length, failed.error, failed.refreshing]).toEqual([2, 'busy', false]);
    expect(calendarReducer(failed, { type: 'refresh-started', automatic: false }).error).toBeNull();
  });

  it('closes the detail panel when the selected event is gone after a refresh', () => {
    const state = run([
      loaded,
      { type: 'selected', key: 'a:2' },
      { type: 'refreshed', payload: { events: [event('a', '1')], pairs: [job('a')], refreshed: ['a'], errors: { b: 'Outlook read failed: x' } } },
    ]);
    expect([state.selectedKey, state.refreshErrors]).toEqual([null, { b: 'Outlook read failed: x' }]);
  });

  it('replaces a hidden event in place, by job and Outlook id', () => {
    const state = run([
      { type: 'loaded', payload: { events: [event('a', '1'), event('b', '1')], pairs: [job('a'), job('b')] } },
      { type: 'event-replaced', event: event('b', '1', 'hidden') },
    ]);
    expect(state.events.map((e) => `${e.pair_id}:${e.status}`)).toEqual(['a:pending', 'b:hidden']);
  });
});

describe('navigation and filters', () => {
  it.each<[string, CalendarAction[], string, string]>([
    ['starts on this week at midnight', [], 'week', '2026-01-07T00:00'],
    ['a month step goes to the first', [{ type: 'view-chosen', view: 'month' }, { type: 'stepped', direction: 1 }], 'month', '2026-02-01T00:00'],
    ['switching views keeps the anchor', [{ type: 'stepped', direction: -1 }, { type: 'view-chosen', view: 'agenda' }], 'agenda', '2025-12-31T00:00'],
    [
      'a month day opens its week',
      [{ type: 'view-chosen', view: 'month' }, { type: 'week-opened', day: new Date(2026, 0, 22, 18) }],
      'week',
      '2026-01-22T00:00',
    ],
  ])('%s', (_case, actions, view, anchor) => {
    const state = run(actions);
    const a = state.anchor;
    const text = `${a.getFullYear()}-${String(a.getMonth() + 1).padStart(2, '0')}-${String(a.getDate()).padStart(2, '0')}T${String(a.getHours()).padStart(2, '0')}:${String(a.getMinutes()).padStart(2, '0')}`;
    expect([state.view, text]).toEqual([view, anchor]);
  });

  it('toggles a job chip and the status filter on and off', () => {
    const once = run([{ type: 'job-toggled', pairId: 'a' }, { type: 'status-toggled', status: 'error' }]);
    expect([[...once.jobsOff], once.statusFilter]).toEqual([['a'], 'error']);
    const twice = [{ type: 'job-toggled', pairId: 'a' }, { type: 'status-toggled', status: 'error' }].reduce(
      (state, action) => calendarReducer(state, action as CalendarAction),
      once,
    );
    expect([[...twice.jobsOff], twice.statusFilter]).toEqual([[], null]);
  });
});
