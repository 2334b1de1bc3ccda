// The dialog that pairs one Outlook calendar with one Google calendar as a new job.
import { useState } from 'react';
import type { GoogleCalendar, JobDraft, OutlookCalendar, SyncPreview } from '../../api/types';
import { Button } from '../../components/Button';
import { Dialog } from '../../components/Dialog';
import { GoogleChooser, OutlookChooser } from './CalendarChooser';
import { CalendarEnd } from './CalendarEnd';
import { Switch } from '../../components/Switch';
import { NumberField, WindowFields } from './JobFields';
import { isNewOutlookCalendar, SYNC_INTERVAL } from './jobRules';
import { PreviewSummary } from './PreviewSummary';
import { usePreview } from './usePreview';

/** The items the dialog lists of the first run; the rest are counted. */
const LISTED_PREVIEW_ITEMS = 5;

export interface NewJobDialogProps {
  draft: JobDraft;
  outlookCalendars: OutlookCalendar[];
  googleCalendars: GoogleCalendar[];
  googleConnected: boolean;
  saving: boolean;
  connecting: boolean;
  googleName: string;
  loadPreview: () => Promise<SyncPreview>;
  onChange: (draft: JobDraft) => void;
  onCancel: () => void;
  onCreate: () => void;
  onConnectGoogle: () => void;
}

export function NewJobDialog(props: NewJobDialogProps) {
  const { draft, outlookCalendars, googleCalendars } = props;
  const change = (patch: Partial<JobDraft>) => props.onChange({ ...draft, ...patch });
  const outlook = outlookCalendars.find((calendar) => calendar.id === draft.outlook_calendar_id);
  const google = googleCalendars.find((calendar) => calendar.id === draft.google_calendar_id);
  const newOutlook = isNewOutlookCalendar(draft.outlook_calendar_id);
  const complete = draft.outlook_calendar_id !== null && Boolean(draft.google_calendar_id);
  const preview = usePreview(complete ? props.loadPreview : null, JSON.stringify(draft));
  // Fields whose typed text is not a value yet: the job is not created with the last valid one.
  const [unfinished, setUnfinished] = useState<ReadonlySet<string>>(new Set());
  const noteValidity = (field: string, valid: boolean) =>
    setUnfinished((fields) => {
      if (fields.has(field) !== valid) return fields;
      const next = new Set(fields);
      if (valid) next.delete(field);
      else next.add(field);
      return next;
    });

  return (
    <Dialog title="New sync job" subtitle="Pair one Outlook calendar with one Google calendar." onDismiss={props.onCancel}>
        <div className="field-label">From · Outlook</div>
        <div className="chooser-box">
          <CalendarEnd
            kind="outlook"
            name={outlook?.name ?? 'Select Outlook calendar'}
            detail={outlook ? `${outlook.event_count} events · ${outlook.account || 'Outlook'}` : 'Choose a source calendar'}
          />
          <OutlookChooser
            overlay
            calendars={outlookCalendars}
            value={draft.outlook_calendar_id}
            onChoose={(outlook_calendar_id) => change({ outlook_calendar_id })}
          />
        </div>

        <div className="dialog-arrow" aria-hidden="true">
          ↓
        </div>

        <div className="field-label">To · Google</div>
        {props.googleConnected ? (
          <div className="chooser-box">
            <CalendarEnd
              kind="google"
              name={google?.name ?? 'Select Google calendar'}
              detail={google ? `Google Calendar · ${google.account_email}` : 'Choose a destination calendar'}
            />
            <GoogleChooser overlay calendars={googleCalendars} value={draft.google_calendar_id} onChoose={change} />
          </div>
        ) : (
          <div className="connect-google">
            <p>Connect Google before creating a sync job.</p>
            <Button disabled={props.connecting} onClick={props.onConnectGoogle}>
              Connect Google account
            </Button>
          </div>
        )}

        <div className="field-label">Defaults</div>
        <div className="defaults-row">
          <WindowFields job={draft} onCommit={change} onValidity={noteValidity} />
          <NumberField
            prefix="sync every"
            suffix="min"
            small
            value={draft.sync_interval}
            limits={SYNC_INTERVAL}
            onCommit={(sync_interval) => change({ sync_interval })}
            onValidity={(valid) => noteValidity('sync_interval', valid)}
          />
        </div>

        <div className="switch-list">
          <Switch
            title="Include recurring events"
            checked={draft.include_recurring}
            onChange={(include_recurring) => change({ include_recurring })}
          />
          <Switch
            title={newOutlook ? 'Remove confirmed cancellations from Google' : 'Delete from Google when removed in Outlook'}
            description={newOutlook ? 'Missing cached events are preserved for review.' : undefined}
            checked={draft.delete_removed}
            onChange={(delete_removed) => change({ delete_removed })}
          />
          <Switch
            title="Copy attendees (masked)"
            checked={draft.copy_attendees}
            onChange={(copy_attendees) => change({ copy_attendees })}
          />
        </div>

        {preview && (
          <>
            <div className="field-label">First sync</div>
            <PreviewSummary state={preview} googleName={props.googleName} listed={LISTED_PREVIEW_ITEMS} />
          </>
        )}

        <div className="dialog-actions">
          <Button onClick={props.onCancel}>Cancel</Button>
          <Button look="primary" disabled={props.saving || !complete || unfinished.size > 0} onClick={props.onCreate}>
            Create sync job
          </Button>
        </div>
    </Dialog>
  );
}
