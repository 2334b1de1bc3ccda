// What needs the user on one job, shown on its card and in its detail: an account to reconnect,
// deletions held back, copies changed in Google, and the answer of the last action on them.
import type { GoogleAccount, JobRecord } from '../../api/types';
import { Button } from '../../components/Button';
import { accountToReconnect, driftCount, driftText, heldDeletionsText, reconnectText } from './trustRules';

export interface JobAlertHandlers {
  onReconnect: (accountId: string) => void;
  onApplyHeld: () => void;
  onKeepHeld: () => void;
  onRepair: () => void;
}

export interface JobAlertsProps extends JobAlertHandlers {
  job: JobRecord;
  googleAccounts: readonly GoogleAccount[];
  /** A Google sign-in runs: the backend takes one at a time. */
  signingIn: boolean;
  /** The account being signed in again, if that is the sign-in that runs. */
  reconnecting: string | null;
  /** An action of this job runs. */
  busy: boolean;
  notice: string | null;
}

export function JobAlerts(props: JobAlertsProps) {
  const { job, busy, notice } = props;
  const account = accountToReconnect(job.google_account_id, props.googleAccounts);
  const held = job.held_deletions ?? 0;
  const drifted = driftCount(job.google_drift) > 0;
  if (!account && held === 0 && !drifted && notice === null) return null;
  return (
    <div className="job-alerts">
      {account && (
        <div className="job-alert" data-tone="danger">
          <span className="job-alert-text">{reconnectText(account)}</span>
          <Button look="primary" disabled={props.signingIn} onClick={() => props.onReconnect(account.id)}>
            {props.reconnecting === account.id ? 'Waiting for sign-in...' : 'Reconnect'}
          </Button>
        </div>
      )}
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
      {drifted && (
        <div className="job-alert" data-tone="warn">
          <span className="job-alert-text">{driftText(job.google_drift)}</span>
          <Button disabled={busy} onClick={props.onRepair}>
            Repair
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
