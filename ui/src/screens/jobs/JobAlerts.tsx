// What needs the user on one job, shown on its card and in its detail: deletions held back, and
// the answer of the last action on them.
import type { JobRecord } from '../../api/types';
import { Button } from '../../components/Button';
import { heldDeletionsText } from './trustRules';

export interface JobAlertHandlers {
  onApplyHeld: () => void;
  onKeepHeld: () => void;
}

export interface JobAlertsProps extends JobAlertHandlers {
  job: JobRecord;
  /** An action of this job runs. */
  busy: boolean;
  notice: string | null;
}

export function JobAlerts(props: JobAlertsProps) {
  const { job, busy, notice } = props;
  const held = job.held_deletions ?? 0;
  if (held === 0 && notice === null) return null;
  return (
    <div className="job-alerts">
      {held > 0 && (
        <div className="job-alert" data-tone="warn">
          <span className="job-alert-text">
            {heldDeletionsText(held)} The copies stay in Google until you choose.
          </span>
          <Button look="danger" disabled={busy} onClick={props.onApplyHeld}>
            Delete them
          </Button>
          <Button disabled={busy} onClick={props.onKeepHeld}>
            Keep the copies
          </Button>
        </div>
      )}
      {notice !== null && (
        <p className="job-alert-notice" role="status">
          {notice}
        </p>
      )}
    </div>
  );
}
