// The dialog of an available update: its notes, the download with its progress, the restart.
import { Button } from '../../components/Button';
import { Dialog } from '../../components/Dialog';
import type { FrameActions } from '../../frame/useFrame';
import { downloadText, updateDialogTitle, type UpdateState } from './updates';

interface UpdateDialogProps {
  update: UpdateState;
  actions: Pick<FrameActions, 'installUpdate' | 'dismissUpdate' | 'restartApp'>;
}

export function UpdateDialog({ update, actions }: UpdateDialogProps) {
  const dismissable = update.phase === 'available' || update.phase === 'error';
  return (
    <Dialog
      title={updateDialogTitle(update)}
      subtitle={update.message ? <span role="status">{update.message}</span> : undefined}
      onDismiss={dismissable ? actions.dismissUpdate : undefined}
    >
      {update.phase === 'available' && (
        <>
          <p className="preserve-lines update-notes">{update.update?.notes}</p>
          <div className="dialog-actions">
            <Button onClick={actions.dismissUpdate}>Later</Button>
            <Button look="primary" onClick={actions.installUpdate}>
              Download and install
            </Button>
          </div>
        </>
      )}
      {update.phase === 'downloading' && (
        <div className="update-progress">
          <progress max={100} value={update.percent ?? undefined} aria-label="Download progress" />
          <p>{downloadText(update)}</p>
        </div>
      )}
      {update.phase === 'ready' && (
        <div className="dialog-actions">
          <Button look="primary" onClick={actions.restartApp}>
            Restart now
          </Button>
        </div>
      )}
      {update.phase === 'error' && (
        <div className="dialog-actions">
          <Button onClick={actions.dismissUpdate}>Close</Button>
        </div>
      )}
    </Dialog>
  );
}
