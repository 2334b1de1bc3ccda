// The first-run screen once Outlook is readable and no job exists yet.
import type { OutlookStatus } from '../../api/types';
import { Button } from '../../components/Button';
import { Logo, Pill } from '../../components/Marks';
import { readyFootnote } from './setupRules';

interface ReadyScreenProps {
  status: OutlookStatus;
  listedCalendars: number;
  onCreateFirstJob(): void;
}

export function ReadyScreen({ status, listedCalendars, onCreateFirstJob }: ReadyScreenProps) {
  return (
    <section className="screen ready-screen">
      <Logo size="large" />
      <h1 className="screen-title">You're all set</h1>
      <Pill tone="good">
        <span aria-hidden="true">✓</span> Outlook calendar access verified
      </Pill>
      <p className="ready-text">
        Sennaro can read your Outlook calendars. Create your first sync job to start mirroring events
        into Google.
      </p>
      <Button look="primary" icon="+" onClick={onCreateFirstJob}>
        Create your first job
      </Button>
      <p className="ready-footnote">{readyFootnote(status, listedCalendars)}</p>
    </section>
  );
}
