import { describe, expect, it } from 'vitest';
import type { SyncResult } from '../../api/types';
import { heldDeletionsText, runOutcomeText } from './trustRules';

function result(changes: Partial<SyncResult>): SyncResult {
  return {
    summary: '12 deleted, 3 unchanged',
    created: 0,
    updated: 0,
    deleted: 12,
    skipped: 3,
    held_deletions: 0,
    errors: [],
    warnings: [],
    created_titles: [],
    updated_titles: [],
    deleted_titles: [],
    pair: null,
    tracked_count: 3,
    ...changes,
  };
}

describe('held deletions', () => {
  it.each([
    [1, 'Held 1 deletion: the Outlook calendar looks emptied.'],
    [50, 'Held 50 deletions: the Outlook calendar looks emptied.'],
  ])('names %i held deletions', (count, text) => {
    expect(heldDeletionsText(count)).toBe(text);
  });
});

describe('the outcome of a run started from an alert', () => {
  it.each([
    ['a clean run', {}, 'Sync finished: 12 deleted, 3 unchanged.'],
    ['an error comes before a warning', { errors: ['Could not delete "Standup"'], warnings: ['Held 4 deletions'] }, 'Sync finished: 12 deleted, 3 unchanged. Could not delete "Standup"'],
    ['a warning alone', { warnings: ['Held 4 deletions'] }, 'Sync finished: 12 deleted, 3 unchanged. Held 4 deletions'],
  ])('%s', (_case, changes, text) => {
    expect(runOutcomeText(result(changes))).toBe(text);
  });
});
