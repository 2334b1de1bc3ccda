// The texts of what protects a job's Google copies, and the answers of the actions on them.
import type { SyncResult } from '../../api/types';

function counted(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

export function heldDeletionsText(count: number): string {
  return `Held ${counted(count, 'deletion', 'deletions')}: the Outlook calendar looks emptied.`;
}

export const KEPT_COPIES_NOTICE =
  'Kept the copies. Sennaro leaves them in Google while their events stay away from Outlook.';

/** What a run started from a job's alert did, in one line. */
export function runOutcomeText(result: SyncResult): string {
  const problems = result.errors.length + result.warnings.length;
  const firstProblem = result.errors[0] ?? result.warnings[0];
  return problems === 0 ? `Sync finished: ${result.summary}.` : `Sync finished: ${result.summary}. ${firstProblem}`;
}
