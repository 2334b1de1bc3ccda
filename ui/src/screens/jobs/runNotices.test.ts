import { describe, expect, it } from 'vitest';
import { runNotices, type NoticePreferences, type RunOutcome } from './runNotices';

const ALL_ON: NoticePreferences = {
  notificationsEnabled: true,
  notifyOnNewEvents: true,
  notifyOnChangedEvents: true,
  notifyOnDeletedEvents: true,
  notifyOnErrors: true,
  notifyOnComplete: true,
};

function outcome(parts: Partial<RunOutcome>): RunOutcome {
  const base = { errors: [], created_titles: [], updated_titles: [], deleted_titles: [], ...parts };
  return {
    created: base.created_titles.length,
    updated: base.updated_titles.length,
    deleted: base.deleted_titles.length,
    ...base,
  };
}

describe('notices after a run started by the user', () => {
  it.each([
    ['one created event', outcome({ created_titles: ['Standup'] }), ALL_ON, [['New event synced', 'Standup']]],
    [
      'five untitled created events',
      outcome({ created_titles: ['', '', '', '', ''] }),
      ALL_ON,
      [['5 new events synced', '(no subject), (no subject), (no subject) and 2 more']],
    ],
    [
      'every kind, in order',
      outcome({
        errors: ['Quota exceeded'],
        created_titles: ['A', 'B'],
        updated_titles: ['C'],
        deleted_titles: ['D', 'E', 'F'],
      }),
      ALL_ON,
      [
        ['Work: sync needs attention', 'Quota exceeded'],
        ['2 new events synced', 'A, B'],
        ['Event updated', 'C'],
        ['3 events removed', 'D, E, F'],
      ],
    ],
    [
      'several errors are counted',
      outcome({ errors: ['x', 'y'] }),
      ALL_ON,
      [['Work: sync needs attention', '2 sync errors. Open Sennaro to review.']],
    ],
    ['a run without changes', outcome({}), ALL_ON, [['Work: up to date', 'No changes in the latest sync.']]],
    ['the quiet default for no changes', outcome({}), { ...ALL_ON, notifyOnComplete: false }, []],
    ['the master switch off', outcome({ errors: ['x'], created_titles: ['A'] }), { ...ALL_ON, notificationsEnabled: false }, []],
    [
      'only the kinds switched on',
      outcome({ errors: ['x'], created_titles: ['A'], deleted_titles: ['B'] }),
      { ...ALL_ON, notifyOnErrors: false, notifyOnNewEvents: false },
      [['Event removed', 'B']],
    ],
  ])('%s', (_case, run, preferences, expected) => {
    expect(runNotices(run, 'Work', preferences).map((n) => [n.title, n.body])).toEqual(expected);
  });

  it('reports no "up to date" when changes were counted but their titles not listed', () => {
    expect(runNotices({ ...outcome({}), updated: 2 }, 'Work', ALL_ON)).toEqual([]);
  });
});
