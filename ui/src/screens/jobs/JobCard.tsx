// One job in the list: its route from Outlook to Google, its state, a switch, an action menu and
// what needs the user's attention.
import type { ReactNode } from 'react';
import type { GoogleCalendar, JobRecord, OutlookCalendar } from '../../api/types';
import { cardStatus, intervalText } from './jobRules';
import { CalendarEnd } from './CalendarEnd';

export interface JobCardProps {
  job: JobRecord;
  outlook: OutlookCalendar | undefined;
  google: GoogleCalendar | undefined;
  now: Date;
  busy: boolean;
  menu: ReactNode;
  alerts: ReactNode;
  onOpen: () => void;
  onToggleEnabled: () => void;
}

export function JobCard(props: JobCardProps) {
  const { job, outlook, google, now, busy } = props;
  const paused = !job.enabled;
  return (
    <article
      className="card job-card"
      data-paused={paused || undefined}
      onClick={(event) => {
        // The switch, the menu and the alerts act on their own; a click on them does not open the job.
        if (!(event.target as Element).closest('.job-controls, .job-alerts')) props.onOpen();
      }}
    >
      <div className="job-route">
        <CalendarEnd
          kind="outlook"
          name={outlook?.name ?? 'Outlook calendar'}
          detail={`${outlook?.account || 'Outlook'} · ${outlook?.event_count ?? 0} events`}
        />
        <span className="job-arrow" aria-hidden="true">
          →
        </span>
        <CalendarEnd kind="google" name={google?.name ?? 'Google calendar'} detail={google?.account_email || 'Google Calendar'} />
      </div>
      <div className="job-state">
        <span className="job-pill" data-paused={paused || undefined}>
          {paused ? 'Paused' : 'Active'}
        </span>
        <span className="job-meta">
          {cardStatus(job, now)} · {job.tracked_count ?? 0} events · {intervalText(job.sync_interval)}
        </span>
      </div>
      <div className="job-controls">
        <button
          type="button"
          role="switch"
          className="switch"
          aria-checked={job.enabled}
          aria-label={`${job.enabled ? 'Pause' : 'Activate'} sync job`}
          disabled={busy}
          onClick={props.onToggleEnabled}
        >
          <span className="switch-knob" aria-hidden="true" />
        </button>
        {props.menu}
      </div>
      {props.alerts}
    </article>
  );
}
