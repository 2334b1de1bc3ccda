// What a run would do, planned without writing anything: a headline, every count, and the first
// items in the order the run would write them.
import type { SyncPreview } from '../../api/types';
import { timeStamp } from '../calendar/calendarDates';
import { PREVIEW_ACTION_LABELS, previewCounts, previewHeadline } from './trustRules';

export type PreviewState =
  | { kind: 'loading' }
  | { kind: 'failed'; text: string }
  | { kind: 'ready'; preview: SyncPreview };

interface PreviewSummaryProps {
  state: PreviewState;
  googleName: string;
  /** How many items to list; the rest are counted. */
  listed?: number;
}

export function PreviewSummary({ state, googleName, listed }: PreviewSummaryProps) {
  if (state.kind === 'loading') return <p className="preview-note" role="status">Reading Outlook to plan the sync…</p>;
  if (state.kind === 'failed') {
    return (
      <p className="preview-note" data-tone="danger" role="alert">
        {state.text}
      </p>
    );
  }
  const { preview } = state;
  const items = listed === undefined ? preview.items : preview.items.slice(0, listed);
  const more = preview.more_items + preview.items.length - items.length;
  return (
    <section className="preview" aria-label="Preview">
      <p className="preview-headline" role="status">
        {previewHeadline(preview, googleName)}
      </p>
      <p className="preview-counts">{previewCounts(preview)}</p>
      {items.length > 0 && (
        // A long list scrolls inside the dialog; keyboard users reach it to scroll it.
        <ul className="preview-items" tabIndex={0} aria-label="Planned changes">
          {items.map((item, index) => (
            <li key={index} data-action={item.action}>
              <span className="preview-action">{PREVIEW_ACTION_LABELS[item.action]}</span>
              <span className="preview-title">{item.title || '(no subject)'}</span>
              <span className="preview-start">{item.start ? timeStamp(item.start) : ''}</span>
            </li>
          ))}
        </ul>
      )}
      {more > 0 && <p className="preview-more">and {more} more</p>}
    </section>
  );
}
