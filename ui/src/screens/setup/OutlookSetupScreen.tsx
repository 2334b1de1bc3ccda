// The first-run screen shown while Outlook cannot be read: what is wrong and what to do.
import type { OutlookStatus } from '../../api/types';
import { Button } from '../../components/Button';
import { Logo } from '../../components/Marks';
import { BUSY_OUTLOOK_CHECK } from '../../frame/busy';
import type { FrameActions } from '../../frame/useFrame';
import { outlookWarning, showsAutomationSteps } from './setupRules';

interface OutlookSetupScreenProps {
  status: OutlookStatus;
  showWhy: boolean;
  busy: string | null;
  actions: Pick<FrameActions, 'checkOutlook' | 'openOutlook' | 'toggleWhy'>;
}

function AutomationSteps() {
  return (
    <section className="setup-steps" aria-labelledby="setup-steps-title">
      <h2 className="section-title" id="setup-steps-title">
        Check calendar access
      </h2>
      <ol>
        <li>
          Open <strong>Outlook</strong> and confirm your calendars have loaded.
        </li>
        <li>
          In <strong>System Settings → Privacy &amp; Security → Automation</strong>, allow Sennaro to
          access Outlook if it is listed.
        </li>
        <li>
          Choose <strong>Check again</strong> to retry reading your calendars.
        </li>
      </ol>
    </section>
  );
}

export function OutlookSetupScreen({ status, showWhy, busy, actions }: OutlookSetupScreenProps) {
  const warning = outlookWarning(status);
  const checking = busy === BUSY_OUTLOOK_CHECK;
  return (
    <section className="screen setup-screen">
      <header className="setup-header">
        <Logo size="small" />
        <div>
          <h1 className="screen-title">Sennaro</h1>
          <p className="screen-subtitle">Let's check your Outlook setup before we sync.</p>
        </div>
      </header>
      <div className="card warning-box">
        <span className="warning-mark" aria-hidden="true">
          !
        </span>
        <div>
          <h2 className="warning-title">{warning.title}</h2>
          <p>{warning.text}</p>
        </div>
      </div>
      {warning.detail && <p className="error-detail mono">{warning.detail}</p>}
      {showsAutomationSteps(status) && <AutomationSteps />}
      {showWhy && (
        <p className="setup-why">
          Sennaro reads the calendar data downloaded by Outlook on this Mac. Keep Outlook open and allow
          it to finish syncing. If an account, date range, or Outlook version cannot be read safely,
          that sync job stops and its Google events are preserved.
        </p>
      )}
      <div className="setup-actions">
        {status.installed && (
          <button type="button" className="text-link" aria-expanded={showWhy} onClick={actions.toggleWhy}>
            Why is this needed?
          </button>
        )}
        <span className="setup-actions-end">
          {status.installed && <Button onClick={actions.openOutlook}>Open Outlook</Button>}
          <Button look="primary" icon="↻" disabled={checking} onClick={actions.checkOutlook}>
            {checking ? 'Checking…' : 'Check again'}
          </Button>
        </span>
      </div>
    </section>
  );
}
