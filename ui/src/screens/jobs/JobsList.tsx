// The home view: every sync job as a card, or the empty state that leads to the first one.
import type { ReactNode } from 'react';
import type { GoogleCalendar, JobRecord, OutlookCalendar } from '../../api/types';
import type { JobCounts } from '../../frame/derived';
import { Button } from '../../components/Button';
import { Badge } from '../../components/Marks';
import { ScreenHeader } from '../../components/ScreenHeader';
import { JobCard } from './JobCard';
import { jobsSubtitle, lastFullSyncText } from './jobRules';

export interface JobsListProps {
  jobs: JobRecord[];
  jobsError: string | null;
  counts: JobCounts;
  outlookById: ReadonlyMap<string, OutlookCalendar>;
  googleById: ReadonlyMap<string, GoogleCalendar>;
  busyKey: string | null;
  now: Date;
  menuOf: (job: JobRecord) => ReactNode;
  alertsOf: (job: JobRecord) => ReactNode;
  onNewJob: () => void;
  onOpenJob: (pairId: string) => void;
  onToggleEnabled: (job: JobRecord) => void;
  onOpenAccounts: () => void;
}

export function JobsList(props: JobsListProps) {
  const { jobs, counts, now } = props;
  return (
    <div className="screen jobs-screen">
      <ScreenHeader
        title="Sync jobs"
        subtitle={jobsSubtitle(counts)}
        action={
          <Button look="primary" icon="+" onClick={props.onNewJob}>
            New job
          </Button>
        }
      />
      {props.jobsError !== null ? (
        <section className="card empty-card" role="alert">
          <p>{props.jobsError}</p>
        </section>
      ) : jobs.length === 0 ? (
        <EmptyJobs onNewJob={props.onNewJob} onOpenAccounts={props.onOpenAccounts} />
      ) : (
        <>
          <div className="job-list">
            {jobs.map((job) => (
              <JobCard
                key={job.id}
                job={job}
                outlook={job.outlook_calendar_id === null ? undefined : props.outlookById.get(String(job.outlook_calendar_id))}
                google={job.google_calendar_id ? props.googleById.get(job.google_calendar_id) : undefined}
                now={now}
                busy={props.busyKey === job.id}
                menu={props.menuOf(job)}
                alerts={props.alertsOf(job)}
                onOpen={() => props.onOpenJob(job.id)}
                onToggleEnabled={() => props.onToggleEnabled(job)}
              />
            ))}
          </div>
          <footer className="jobs-footer">
            <span>Last full sync · {lastFullSyncText(jobs, now)}</span>
            <span>{counts.tracked} events tracked across all jobs</span>
          </footer>
        </>
      )}
    </div>
  );
}

function EmptyJobs({ onNewJob, onOpenAccounts }: { onNewJob: () => void; onOpenAccounts: () => void }) {
  return (
    <section className="card empty-card empty-jobs">
      <div className="empty-route" aria-hidden="true">
        <Badge kind="outlook" />
        <span className="job-arrow">→</span>
        <Badge kind="google" />
      </div>
      <h2>No sync jobs yet</h2>
      <p>Pair an Outlook calendar with a Google calendar and Sennaro keeps them in sync in the background.</p>
      <Button look="primary" icon="+" onClick={onNewJob}>
        Create your first job
      </Button>
      <p className="hint">
        Need to connect a calendar account?{' '}
        <button type="button" className="text-link" onClick={onOpenAccounts}>
          Open Accounts
        </button>
      </p>
    </section>
  );
}
