// The detail view of one job, where every setting is edited in place and saved at once.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { GoogleCalendar, JobRecord, OutlookCalendar, RepointPreview } from '../../api/types';
import { GoogleChooser, OutlookChooser } from './CalendarChooser';
import { CalendarEnd } from './CalendarEnd';
import { BackLink } from '../../components/BackLink';
import { Button } from '../../components/Button';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Switch } from '../../components/Switch';
import { NumberField, WindowFields } from './JobFields';
import { JobDraft } from './jobDraft';
import { DELETION_GUARD_PERCENT, detailTitle, isNewOutlookCalendar, lastSyncText, SYNC_INTERVAL } from './jobRules';
import { repointQuestion } from './repointRules';

const ACTIVITY_LINES = 5;
const DEFAULT_DELETION_GUARD_PERCENT = 50;

export interface JobDetailProps {
  job: JobRecord;
  outlookCalendars: OutlookCalendar[];
  googleCalendars: GoogleCalendar[];
  logLines: string[];
  busy: boolean;
  now: Date;
  menu: ReactNode;
  alerts: ReactNode;
  onBack: () => void;
  onSave: (job: JobRecord) => Promise<boolean>;
  /** What saving the job as given would do to its copies in Google. */
  previewRepoint: (job: JobRecord) => Promise<RepointPreview>;
  onSync: () => void;
  onDelete: () => void;
  onOpenLog: () => void;
}

function useJobDraft(stored: JobRecord, save: (job: JobRecord) => Promise<boolean>) {
  const [shown, setShown] = useState(stored);
  const draft = useRef<JobDraft<JobRecord>>();
  if (!draft.current) draft.current = new JobDraft(stored, save, setShown);
  useEffect(() => draft.current?.storedChanged(stored), [stored]);
  return { job: shown, change: (patch: Partial<JobRecord>) => draft.current?.change(patch) };
}

export function JobDetail(props: JobDetailProps) {
  const { outlookCalendars, googleCalendars, busy } = props;
  const { job, change } = useJobDraft(props.job, props.onSave);
  const [choosing, setChoosing] = useState<'outlook' | 'google' | null>(null);
  const outlook = outlookCalendars.find((calendar) => calendar.id === job.outlook_calendar_id);
  const google = googleCalendars.find((calendar) => calendar.id === job.google_calendar_id);
  const newOutlook = isNewOutlookCalendar(job.outlook_calendar_id);
  const activity = props.logLines.slice(-ACTIVITY_LINES);
  const toggleChooser = (side: 'outlook' | 'google') => setChoosing(choosing === side ? null : side);
  const choose = (patch: Partial<JobRecord>) => {
    change(patch);
    setChoosing(null);
  };
  const [repointing, setRepointing] = useState<{ patch: Partial<JobRecord>; question: string } | null>(null);
  // The copies follow the job to its new Google calendar: say how before saving.
  const chooseGoogle = async (patch: Partial<JobRecord>) => {
    if (job.tracked_count === 0 || patch.google_calendar_id === job.google_calendar_id) return choose(patch);
    const target = googleCalendars.find((calendar) => calendar.id === patch.google_calendar_id);
    let question: string | null;
    try {
      question = repointQuestion(
        await props.previewRepoint({ ...job, ...patch }),
        google?.name ?? 'the current calendar',
        target?.name ?? 'the new calendar',
      );
    } catch {
      question = null; // the backend moves the copies all the same
    }
    if (question === null) return choose(patch);
    setRepointing({ patch, question });
  };

  return (
    <div className="screen job-detail">
      <BackLink label="Sync jobs" onBack={props.onBack} />
      <header className="screen-header">
        <div>
          <h1 className="screen-title">{detailTitle(outlook?.name ?? job.name, google?.name)}</h1>
          <p className="job-status-line">
            <span className="status-dot" data-paused={!job.enabled || undefined} aria-hidden="true" />
            {job.enabled ? 'Active' : 'Paused'} · {lastSyncText(job, props.now).toLowerCase()}
          </p>
        </div>
        <div className="header-actions">
          <Button onClick={() => change({ enabled: !job.enabled })}>{job.enabled ? 'Pause' : 'Resume'}</Button>
          <Button look="primary" disabled={busy} onClick={props.onSync}>
            {busy ? 'Syncing…' : 'Sync now'}
          </Button>
          {props.menu}
        </div>
      </header>
      {props.alerts}

      <div className="route-cards">
        <RouteCard
          title="Outlook source"
          end={<CalendarEnd kind="outlook" name={outlook?.name ?? 'Select calendar'} detail={outlook?.account || 'Outlook'} />}
          foot={`${outlook?.event_count ?? 0} events available`}
          onChange={() => toggleChooser('outlook')}
        >
          {choosing === 'outlook' && (
            <OutlookChooser
              calendars={outlookCalendars}
              value={job.outlook_calendar_id}
              onChoose={(outlook_calendar_id) => choose({ outlook_calendar_id })}
            />
          )}
        </RouteCard>
        <span className="route-arrow" aria-hidden="true">
          →
        </span>
        <RouteCard
          title="Google destination"
          end={<CalendarEnd kind="google" name={google?.name ?? 'Select calendar'} detail={google?.account_email || 'Google Calendar'} />}
          foot="Sennaro writes here"
          onChange={() => toggleChooser('google')}
        >
          {choosing === 'google' && (
            <GoogleChooser
              calendars={googleCalendars}
              value={job.google_calendar_id}
              onChoose={(patch) => void chooseGoogle(patch)}
            />
          )}
        </RouteCard>
      </div>

      <section className="card settings-card">
        <h2 className="card-kicker">Sync window</h2>
        <div className="defaults-row">
          <WindowFields job={job} onCommit={change} />
        </div>
        <p className="hint">Only events inside this window are mirrored.</p>
        <h2 className="card-kicker">Schedule</h2>
        <NumberField
          prefix="Auto-sync every"
          suffix="minutes"
          value={job.sync_interval}
          limits={SYNC_INTERVAL}
          onCommit={(sync_interval) => change({ sync_interval })}
        />
        <p className="hint">Set to 0 to sync manually only.</p>
        <h2 className="card-kicker">Deletion guard</h2>
        <NumberField
          prefix="Hold a run that deletes over"
          suffix="% of the copies"
          value={job.deletion_guard_percent ?? DEFAULT_DELETION_GUARD_PERCENT}
          limits={DELETION_GUARD_PERCENT}
          onCommit={(deletion_guard_percent) => change({ deletion_guard_percent })}
        />
        <p className="hint">Such a run, or one that would delete every copy, deletes nothing until you choose.</p>
        <div className="switch-list">
          <Switch
            title="Include recurring events"
            description="Mirror repeating meetings and their exceptions."
            checked={job.include_recurring}
            onChange={(include_recurring) => change({ include_recurring })}
          />
          <Switch
            title={newOutlook ? 'Remove confirmed cancellations from Google' : 'Delete from Google when removed in Outlook'}
            description={
              newOutlook ? 'Events missing from Outlook’s local cache are preserved for review.' : 'Keep the destination calendar in lockstep.'
            }
            checked={job.delete_removed}
            onChange={(delete_removed) => change({ delete_removed })}
          />
          <Switch
            title="Copy attendees"
            description="Guest emails are masked so no invites are sent."
            checked={job.copy_attendees}
            onChange={(copy_attendees) => change({ copy_attendees })}
          />
        </div>
      </section>

      <section className="card activity-card">
        <h2 className="card-kicker">Activity</h2>
        {activity.length === 0 ? (
          <p className="hint">No activity yet.</p>
        ) : (
          <ul className="activity-lines">
            {activity.map((line, index) => (
              <li key={`${index}-${line}`}>{line}</li>
            ))}
          </ul>
        )}
        <button type="button" className="text-link" onClick={props.onOpenLog}>
          View full log
        </button>
      </section>

      <footer className="job-detail-footer">
        <span>
          Last sync {job.last_sync ?? 'never'} · {job.tracked_count ?? 0} events tracked
        </span>
        <button type="button" className="text-link job-delete-link" onClick={props.onDelete}>
          Delete this sync job
        </button>
      </footer>
      {repointing && (
        <ConfirmDialog
          question={repointing.question}
          confirmLabel="Change calendar"
          onConfirm={() => {
            choose(repointing.patch);
            setRepointing(null);
          }}
          onCancel={() => {
            setRepointing(null);
            setChoosing(null);
          }}
        />
      )}
    </div>
  );
}

interface RouteCardProps {
  title: string;
  end: ReactNode;
  foot: string;
  onChange: () => void;
  children: ReactNode;
}

function RouteCard({ title, end, foot, onChange, children }: RouteCardProps) {
  return (
    <section className="card route-card" aria-label={title}>
      <h2 className="card-kicker">{title}</h2>
      {end}
      <div className="route-card-foot">
        <span>{foot}</span>
        <button type="button" className="text-link" onClick={onChange}>
          Change
        </button>
      </div>
      {children}
    </section>
  );
}
