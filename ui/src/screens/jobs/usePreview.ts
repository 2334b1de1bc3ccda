// Loads a preview whenever what it depends on changes; an answer to an older question is dropped,
// so a quick change of calendar never shows the plan of the calendar chosen before.
import { useEffect, useState } from 'react';
import { errorText } from '../../api/messages';
import type { SyncPreview } from '../../api/types';
import type { PreviewState } from './PreviewSummary';

/** `load` null: nothing to preview (the state is null); `key` names what the preview is of. */
export function usePreview(load: (() => Promise<SyncPreview>) | null, key: string): PreviewState | null {
  const [state, setState] = useState<PreviewState | null>(null);
  useEffect(() => {
    if (!load) {
      setState(null);
      return;
    }
    let current = true;
    setState({ kind: 'loading' });
    load().then(
      (preview) => current && setState({ kind: 'ready', preview }),
      (error) => current && setState({ kind: 'failed', text: errorText(error) }),
    );
    return () => {
      current = false;
    };
    // `load` is a new function at every render; the key says when its answer would differ.
  }, [key, load === null]);
  return state;
}
