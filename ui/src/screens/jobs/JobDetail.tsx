// The detail view of one job, where every setting is edited in place and saved at once.
import { useEffect, useRef, useState } from 'react';
import type { GoogleCalendar, JobRecord, OutlookCalendar } from '../../api/types';
import { CalendarChooser } from './CalendarChooser';
import { BackLink } from '../../components/BackLink';
import { Button } from '../../components/Button';
import { Badge } from '../../components/Marks';
import { Switch } from '../../components/Switch';
import { NumberField } from './JobFields';
import { JobDraft } from './jobDraft';
import {
  detailTitle,
  googleChoiceGroups,
  googleSelection,
  isNewOutlookCalendar,
  lastSyncText,
  outlookChoiceGroups,
} from './jobRules';

const ACTIVITY_LINES = 5;

export interface JobDetailProps {
  job: JobRecord;
  outlookCalendars: OutlookCalendar[];
  googleCalendars: GoogleCalendar[];
  logLines: string[];
  busy: boolean;
  now: Date;
  onBack: () => void;
  onSave: (job: JobRecord) => Promise<boolean>;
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
        </div>
      </header>

      <div className="route-cards">
        <section className="card route-card" aria-label="Outlook source">
          <h2 className="card-kicker">Outlook source</h2>
          <div className="route-card-body">
            <Badge kind="outlook" />
            <div>
              <div className="job-end-name">{outlook?.name ?? 'Select calendar'}</div>
              <div className="job-end-meta">{outlook?.account || 'Outlook'}</div>
            </div>
          </div>
          <div className="route-card-foot">
            <span>{outlook?.event_count ?? 0} events available</span>
            <button type="button" className="text-link" onClick={() => toggleChooser('outlook')}>
              Change
            </button>
          </div>
          {choosing === 'outlook' && (
            <CalendarChooser
              label="Outlook calendar"
              emptyText="Select Outlook calendar"
              groups={outlookChoiceGroups(outlookCalendars)}
              value={job.outlook_calendar_id}
              onChoose={(outlook_calendar_id) => {
                change({ outlook_calendar_id });
                setChoosing(null);
              }}
            />
          )}
        </section>
        <span className="route-arrow" aria-hidden="true">
          →
        </span>
        <section className="card route-card" aria-label="Google destination">
          <h2 className="card-kicker">Google destination</h2>
          <div className="route-card-body">
            <Badge kind="google" />
            <div>
              <div className="job-end-name">{google?.name ?? 'Select calendar'}</div>
              <div className="job-end-meta">{google?.account_email || 'Google Calendar'}</div>
            </div>
          </div>
          <div className="route-card-foot">
            <span>Sennaro writes here</span>
            <button type="button" className="text-link" onClick={() => toggleChooser('google')}>
              Change
            </button>
          </div>
          {choosing === 'google' && (
            <CalendarChooser
              label="Google calendar"
              emptyText="Select Google calendar"
              groups={googleChoiceGroups(googleCalendars)}
              value={job.google_calendar_id}
              onChoose={(id) => {
                change(googleSelection(id, googleCalendars));
                setChoosing(null);
              }}
            />
          )}
        </section>
      </div>

      <section className="card settings-card">
        <h2 className="card-kicker">Sync window</h2>
        <div className="defaults-row">
          <NumberField suffix="days back" value={job.days_back} onCommit={(days_back) => change({ days_back })} />
          <NumberField suffix="days ahead" value={job.days_ahead} onCommit={(days_ahead) => change({ days_ahead })} />
        </div>
        <p className="hint">Only events inside this window are mirrored.</p>
        <h2 className="card-kicker">Schedule</h2>
        <NumberField
          prefix="Auto-sync every"
          suffix="minutes"
          value={job.sync_interval}
          onCommit={(sync_interval) => change({ sync_interval })}
        />
        <p className="hint">Set to 0 to sync manually only.</p>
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
    </div>
  );
}
