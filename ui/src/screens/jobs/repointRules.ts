// What the editor says before a job is given another Google calendar: where its copies go.
import type { RepointPreview } from '../../api/types';

function copies(count: number): string {
  return count === 1 ? '1 copy' : `${count} copies`;
}

/** The confirmation's question, or null when no copy is moved or replaced. */
export function repointQuestion(preview: RepointPreview, fromName: string, toName: string): string | null {
  const parts: string[] = [];
  if (preview.moved > 0) parts.push(`${copies(preview.moved)} will be moved to ${toName}.`);
  if (preview.replaced > 0) {
    parts.push(`${copies(preview.replaced)} will be deleted from ${fromName} and created anew in ${toName}.`);
  }
  return parts.length === 0 ? null : parts.join(' ');
}
