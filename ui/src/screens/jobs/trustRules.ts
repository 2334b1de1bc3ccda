// The texts of what protects a job's Google copies, and the answers of the actions on them.
import type { GoogleAccount, GoogleDrift, SyncPreview, SyncResult, UndoResult, VerifyResult } from '../../api/types';

function counted(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

export function heldDeletionsText(count: number): string {
  return `Held ${counted(count, 'deletion', 'deletions')}: the Outlook calendar looks emptied.`;
}

/** The account a job writes with, when Google stopped accepting its sign-in. */
export function accountToReconnect(
  accountId: string | null,
  accounts: readonly GoogleAccount[],
): GoogleAccount | null {
  const account = accounts.find((candidate) => candidate.id === accountId);
  return account?.needs_reconnect ? account : null;
}

export function reconnectText(account: GoogleAccount): string {
  return `Google no longer accepts the sign-in of ${account.email}. This job skips its runs until you reconnect.`;
}

export function driftCount(drift: GoogleDrift | undefined): number {
  return drift ? drift.changed + drift.deleted : 0;
}

export function driftText(drift: GoogleDrift | undefined): string {
  return `${counted(driftCount(drift), 'copy', 'copies')} changed or deleted in Google`;
}

export function verifyOutcomeText(result: VerifyResult): string {
  const checked = `Checked ${counted(result.checked, 'copy', 'copies')} in Google`;
  if (result.changed_in_google + result.deleted_in_google === 0) return `${checked}: all as Sennaro wrote them.`;
  return `${checked}: ${result.changed_in_google} changed and ${result.deleted_in_google} deleted since Sennaro wrote them.`;
}

export const UNDO_QUESTION =
  'Undo the last sync? Copies it created are deleted, copies it changed get their earlier version back, and copies it deleted are restored. Copies changed in Google since then are left alone.';

export function undoOutcomeText(result: UndoResult): string {
  const undone = `Took back ${counted(result.undone, 'change', 'changes')} of the last sync`;
  const left = result.refused.length + result.failed.length + result.skipped.length;
  return left === 0 ? `${undone}.` : `${undone}; ${counted(left, 'change stays', 'changes stay')} as ${left === 1 ? 'it is' : 'they are'}.`;
}

export const KEPT_COPIES_NOTICE =
  'Kept the copies. Sennaro leaves them in Google while their events stay away from Outlook.';

/** What a run started from a job's alert did, in one line. */
export function runOutcomeText(result: SyncResult): string {
  const problems = result.errors.length + result.warnings.length;
  const firstProblem = result.errors[0] ?? result.warnings[0];
  return problems === 0 ? `Sync finished: ${result.summary}.` : `Sync finished: ${result.summary}. ${firstProblem}`;
}

/** The headline of a preview: what the run would mostly do, and where. */
export function previewHeadline(preview: SyncPreview, googleName: string): string {
  const { create, update, delete: remove } = preview.counts;
  if (create > 0) return `Will create ${counted(create, 'event', 'events')} in ${googleName}`;
  if (update > 0) return `Will update ${counted(update, 'event', 'events')} in ${googleName}`;
  if (remove > 0) return `Will delete ${counted(remove, 'event', 'events')} from ${googleName}`;
  return `Nothing to change in ${googleName}`;
}

/** Every count of a preview but the headline's, in the order a reader weighs them. */
export function previewCounts(preview: SyncPreview): string {
  const { create, update, delete: remove, held, hidden, unchanged } = preview.counts;
  return [
    `${create} to create`,
    `${update} to update`,
    `${remove} to delete`,
    ...(held > 0 ? [`${held} deletions held`] : []),
    `${hidden} hidden`,
    `${unchanged} unchanged`,
  ].join(' · ');
}

export const PREVIEW_ACTION_LABELS: Record<SyncPreview['items'][number]['action'], string> = {
  create: 'Create',
  update: 'Update',
  delete: 'Delete',
  hide: 'Hide',
  held: 'Held',
};
