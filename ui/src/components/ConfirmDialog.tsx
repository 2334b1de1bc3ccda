// Asks the user to confirm an action that cannot be undone from the interface.
import { Button } from './Button';
import { Dialog } from './Dialog';

interface ConfirmDialogProps {
  question: string;
  confirmLabel: string;
  onConfirm(): void;
  onCancel(): void;
}

export function ConfirmDialog({ question, confirmLabel, onConfirm, onCancel }: ConfirmDialogProps) {
  return (
    <Dialog title="Please confirm" onDismiss={onCancel}>
      <p className="dialog-text">{question}</p>
      <div className="dialog-actions">
        <Button onClick={onCancel}>Cancel</Button>
        <Button look="danger" onClick={onConfirm}>
          {confirmLabel}
        </Button>
      </div>
    </Dialog>
  );
}
