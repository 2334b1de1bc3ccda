import { describe, expect, it } from 'vitest';
import type { GoogleAccount, SyncPreview, SyncResult } from '../../api/types';
import {
  accountToReconnect,
  driftText,
  heldDeletionsText,
  previewCounts,
  previewHeadline,
  runOutcomeText,
  undoOutcomeText,
  verifyOutcomeText,
} from './trustRules';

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

describe('the account a job must have reconnected', () => {
  const account = (id: string, needs_reconnect: boolean): GoogleAccount => ({
    id, email: id, connected: !needs_reconnect, needs_reconnect, calendar_count: 1, job_count: 1,
  });
  const accounts = [account('ana@example.com', false), account('bo@example.com', true)];

  it.each([
    ['its account needs a reconnect', 'bo@example.com', 'bo@example.com'],
    ['its account is fine', 'ana@example.com', null],
    ['it has no account yet', null, null],
    ['its account is gone', 'cy@example.com', null],
  ])('is named when %s', (_case, accountId, expected) => {
    expect(accountToReconnect(accountId, accounts)?.id ?? null).toBe(expected);
  });
});

describe('a preview', () => {
  const preview = (counts: Partial<SyncPreview['counts']>): SyncPreview => ({
    counts: { create: 0, update: 0, delete: 0, unchanged: 0, hidden: 0, held: 0, ...counts },
    items: [],
    more_items: 0,
  });

  it.each([
    ['creations lead', { create: 412, update: 3, delete: 2 }, 'Will create 412 events in Work mirror'],
    ['one event is one', { create: 1 }, 'Will create 1 event in Work mirror'],
    ['updates without creations', { update: 3, delete: 2 }, 'Will update 3 events in Work mirror'],
    ['deletions alone', { delete: 2, unchanged: 40 }, 'Will delete 2 events from Work mirror'],
    ['held deletions are no deletions', { held: 50, unchanged: 1 }, 'Nothing to change in Work mirror'],
  ])('headline: %s', (_case, counts, text) => {
    expect(previewHeadline(preview(counts), 'Work mirror')).toBe(text);
  });

  it('counts everything, and held deletions only when there are any', () => {
    expect(previewCounts(preview({ create: 4, unchanged: 9, hidden: 1 }))).toBe(
      '4 to create · 0 to update · 0 to delete · 1 hidden · 9 unchanged',
    );
    expect(previewCounts(preview({ held: 50 }))).toBe('0 to create · 0 to update · 0 to delete · 50 deletions held · 0 hidden · 0 unchanged');
  });
});

describe('copies checked in Google', () => {
  it.each([
    [{ changed: 1, deleted: 1 }, '2 copies changed or deleted in Google'],
    [{ changed: 0, deleted: 1 }, '1 copy changed or deleted in Google'],
  ])('drift %j', (drift, text) => {
    expect(driftText({ ...drift, checked_at: null })).toBe(text);
  });

  it.each([
    [48, 0, 0, 'Checked 48 copies in Google: all as Sennaro wrote them.'],
    [48, 1, 2, 'Checked 48 copies in Google: 1 changed and 2 deleted since Sennaro wrote them.'],
    [1, 0, 0, 'Checked 1 copy in Google: all as Sennaro wrote them.'],
  ])('a check of %i copies finding %i changed and %i deleted', (checked, changed, deleted, text) => {
    expect(verifyOutcomeText({ checked, changed_in_google: changed, deleted_in_google: deleted, checked_at: '2026-01-15T10:00:00' })).toBe(text);
  });
});

describe('the outcome of an undo', () => {
  const problem = { title: 'Standup', reason: 'Changed in Google since the sync.' };
  it.each([
    [{ undone: 3, refused: [], failed: [], skipped: [] }, 'Took back 3 changes of the last sync.'],
    [{ undone: 1, refused: [problem], failed: [], skipped: [] }, 'Took back 1 change of the last sync; 1 change stays as it is.'],
    [{ undone: 0, refused: [problem], failed: [problem], skipped: [] }, 'Took back 0 changes of the last sync; 2 changes stay as they are.'],
    [{ undone: 2, refused: [], failed: [], skipped: [problem] }, 'Took back 2 changes of the last sync; 1 change stays as it is.'],
  ])('%j', (result, text) => {
    expect(undoOutcomeText(result)).toBe(text);
  });
});
