// "Preview next sync": what the job's next run would do, with the run itself one click away.
import type { SyncPreview } from '../../api/types';
import { Button } from '../../components/Button';
import { Dialog } from '../../components/Dialog';
import { PreviewSummary } from './PreviewSummary';
import { usePreview } from './usePreview';

interface PreviewDialogProps {
  jobId: string;
  googleName: string;
  load: () => Promise<SyncPreview>;
  onSync: () => void;
  onClose: () => void;
}

export function PreviewDialog({ jobId, googleName, load, onSync, onClose }: PreviewDialogProps) {
  const state = usePreview(load, jobId);
  return (
    <Dialog title="Preview next sync" subtitle="Nothing is written until you sync." wide onDismiss={onClose}>
      {state && <PreviewSummary state={state} googleName={googleName} />}
      <div className="dialog-actions">
        <Button onClick={onClose}>Close</Button>
        <Button look="primary" disabled={state?.kind !== 'ready'} onClick={onSync}>
          Sync now
        </Button>
      </div>
    </Dialog>
  );
}
