// The activity log window: the backend's newest log lines and where its log file lies.
import { Button } from '../../components/Button';
import { Dialog } from '../../components/Dialog';

interface ActivityLogProps {
  lines: string[];
  logPath: string | null;
  onCopyPath(): void;
  onClose(): void;
}

export function ActivityLog({ lines, logPath, onCopyPath, onClose }: ActivityLogProps) {
  return (
    <Dialog title="Activity log" subtitle="Full sync history for this session." onDismiss={onClose} wide>
      <div className="log-panel mono" tabIndex={0} role="log" aria-label="Log lines">
        {lines.length === 0 ? <p>No activity yet.</p> : lines.map((line, index) => <p key={index}>{line}</p>)}
      </div>
      {logPath !== null && (
        <div className="log-path">
          <p className="log-path-text">
            Log file: <span className="mono">{logPath}</span>
          </p>
          <Button onClick={onCopyPath}>Copy log path</Button>
        </div>
      )}
      <div className="dialog-actions">
        <Button onClick={onClose}>Close</Button>
      </div>
    </Dialog>
  );
}
