// What the frame hands the jobs and calendar screens: their data and the frame's actions. The
// screens never reach the backend or the desktop app except through these.
import type { Api } from '../api/client';
import type { GoogleAccount, GoogleCalendar, JobDraft, JobRecord, OutlookCalendar } from '../api/types';
import type { Preferences } from '../screens/settings/preferences';
import type { JobCounts } from './derived';
import type { FrameActions } from './useFrame';

export type JobsScreenActions = Pick<
  FrameActions,
  | 'openJob' // select a job and show the "detail" view
  | 'navigate' // "jobs" to go back from the detail, "accounts" for the empty state's link
  | 'openNewJob' // reset the draft to the default job and open the new-job dialog
  | 'closeNewJob'
  | 'setDraft'
  | 'saveNewJob' // busy key "save"; selects the saved job and opens its detail
  | 'saveJob' // busy key the job's id
  | 'syncJob' // busy key the job's id; answers the sync result after the full load, or null
  | 'resetJob' // busy key the job's id; ask for confirmation first
  | 'applyHeldDeletions' // busy key the job's id; answers the run's result after the full load
  | 'keepHeldCopies' // busy key the job's id
  | 'verifyJob' // busy key the job's id; answers what the check found after the full load
  | 'repairJob' // busy key the job's id; answers the run's result after the full load
  | 'undoJob' // busy key the job's id; ask for confirmation first
  | 'previewJob' // no busy key; fails to the caller, not to the error banner
  | 'previewNewJob' // the same for the new-job dialog's draft
  | 'previewRepoint' // the same for a job given another Google calendar
  | 'deleteJob' // no busy key; returns to "jobs" when the selected job goes; confirm first
  | 'connectGoogle' // the new-account sign-in, busy key "google"
  | 'reconnectGoogle' // a new sign-in of one account, busy key "google-reset:" and its id
  | 'setJobMenu' // the id of the card whose menu is open, or null
  | 'setActivityLogOpen' // the activity log window over the page
  | 'notify' // a desktop notification; the caller checks the notification preferences
>;

/** The jobs screen shows the frame views "jobs" and "detail" and the new-job dialog. */
export interface JobsScreenProps {
  view: 'jobs' | 'detail';
  jobs: JobRecord[];
  /** Shown in place of the jobs when they cannot be read. */
  jobsError: string | null;
  /** The job of the "detail" view; null when it is gone from the list. */
  selectedJob: JobRecord | null;
  counts: JobCounts;
  outlookCalendars: OutlookCalendar[];
  googleCalendars: GoogleCalendar[];
  outlookCalendarsById: Map<string, OutlookCalendar>;
  googleCalendarsById: Map<string, GoogleCalendar>;
  googleAccounts: GoogleAccount[];
  googleConnected: boolean;
  /** The newest lines of the activity log, oldest first. */
  logLines: string[];
  busy: string | null;
  preferences: Preferences;
  newJobOpen: boolean;
  draft: JobDraft;
  openJobMenu: string | null;
  actions: JobsScreenActions;
}

/** The calendar screen (view "calendar") reads the calendar view through the client itself. */
export interface CalendarScreenProps {
  jobs: JobRecord[];
  outlookCalendarsById: Map<string, OutlookCalendar>;
  googleCalendarsById: Map<string, GoogleCalendar>;
  api: Pick<Api, 'calendarEvents' | 'calendarRefresh' | 'calendarSetHidden' | 'repairPair'>;
  /** Asks Outlook afresh for its status and calendar list, as "Check again" does. */
  checkOutlook(): Promise<unknown>;
  onBack(): void;
  /** Selects the job and shows its "detail" view. */
  onOpenJob(jobId: string): void;
  /** Opens a web address (a Google Calendar event page) in the user's browser. */
  openUrl(url: string): Promise<void>;
}
