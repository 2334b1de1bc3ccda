// The app frame's state: everything the screens show, and the transitions that change it.
import type {
  GoogleAccount,
  GoogleCalendar,
  JobDraft,
  JobRecord,
  OutlookCalendar,
  OutlookStatus,
} from '../api/types';
import { BUILT_IN_VERSION } from '../api/native';
import type { Preferences } from '../screens/settings/preferences';
import { IDLE_UPDATE, type UpdateState } from '../screens/settings/updates';

export type View = 'jobs' | 'detail' | 'calendar' | 'accounts' | 'settings-accounts' | 'settings';

export interface FrameState {
  preferences: Preferences;
  view: View;
  selectedJobId: string | null;
  newJobOpen: boolean;
  activityLogOpen: boolean;
  openJobMenu: string | null;
  jobs: JobRecord[];
  /** Why the jobs cannot be listed (their configuration file cannot be read); shown in their place. */
  jobsError: string | null;
  logLines: string[];
  logPath: string | null;
  googleAccounts: GoogleAccount[];
  connectionMessage: string | null;
  outlookCalendars: OutlookCalendar[];
  googleCalendars: GoogleCalendar[];
  outlookStatus: OutlookStatus | null;
  showWhy: boolean;
  readyDismissed: boolean;
  draft: JobDraft;
  busy: string | null;
  starting: boolean;
  error: string | null;
  appVersion: string;
  update: UpdateState;
}

/** The starting content of a new job (a shorter interval than the backend's default). */
export const DEFAULT_JOB_DRAFT: JobDraft = {
  id: '',
  name: 'Calendar sync',
  outlook_calendar_id: null,
  google_calendar_id: null,
  google_account_id: null,
  days_back: 7,
  days_ahead: 30,
  sync_interval: 5,
  include_recurring: true,
  delete_removed: true,
  copy_attendees: false,
  enabled: true,
  last_sync: null,
};

export function initialFrameState(preferences: Preferences, readyDismissed: boolean): FrameState {
  return {
    preferences,
    view: 'jobs',
    selectedJobId: null,
    newJobOpen: false,
    activityLogOpen: false,
    openJobMenu: null,
    jobs: [],
    jobsError: null,
    logLines: [],
    logPath: null,
    googleAccounts: [],
    connectionMessage: null,
    outlookCalendars: [],
    googleCalendars: [],
    outlookStatus: null,
    showWhy: false,
    readyDismissed,
    draft: DEFAULT_JOB_DRAFT,
    busy: null,
    starting: true,
    error: null,
    appVersion: BUILT_IN_VERSION,
    update: IDLE_UPDATE,
  };
}

/** What one full load brings. */
export interface LoadedData {
  jobs: JobRecord[];
  jobsError: string | null;
  logLines: string[];
  googleAccounts: GoogleAccount[];
  outlookStatus: OutlookStatus;
  logPath: string | null;
  outlookCalendars: OutlookCalendar[];
  googleCalendars: GoogleCalendar[];
}

export type FrameAction =
  | { type: 'loaded'; data: LoadedData }
  | { type: 'outlook-checked'; status: OutlookStatus; calendars: OutlookCalendar[] }
  | { type: 'logs-polled'; logLines: string[] }
  | { type: 'jobs-polled'; jobs: JobRecord[] }
  | { type: 'jobs-unreadable'; text: string }
  | { type: 'busy'; key: string | null }
  | { type: 'error'; text: string | null }
  | { type: 'started' }
  | { type: 'navigate'; view: View }
  | { type: 'open-job'; jobId: string }
  | { type: 'job-saved'; job: JobRecord }
  | { type: 'job-deleted'; jobId: string }
  | { type: 'preferences'; preferences: Preferences }
  | { type: 'ready-dismissed' }
  | { type: 'new-job'; open: boolean }
  | { type: 'draft'; draft: JobDraft }
  | { type: 'activity-log'; open: boolean }
  | { type: 'job-menu'; jobId: string | null }
  | { type: 'connection-message'; text: string | null }
  | { type: 'toggle-why' }
  | { type: 'app-version'; version: string }
  | { type: 'update'; update: UpdateState };

function withSavedJob(jobs: JobRecord[], job: JobRecord): JobRecord[] {
  const index = jobs.findIndex((existing) => existing.id === job.id);
  if (index < 0) return [...jobs, job];
  return jobs.map((existing, at) => (at === index ? job : existing));
}

export function frameReducer(state: FrameState, action: FrameAction): FrameState {
  switch (action.type) {
    case 'loaded':
      return { ...state, ...action.data };
    case 'outlook-checked':
      return { ...state, outlookStatus: action.status, outlookCalendars: action.calendars };
    case 'logs-polled':
      return { ...state, logLines: action.logLines };
    case 'jobs-polled':
      return { ...state, jobs: action.jobs, jobsError: null };
    case 'jobs-unreadable':
      return { ...state, jobs: [], jobsError: action.text };
    case 'busy':
      return { ...state, busy: action.key };
    case 'error':
      return { ...state, error: action.text };
    case 'started':
      return { ...state, starting: false };
    case 'navigate':
      return {
        ...state,
        view: action.view,
        // Arriving from the settings starts the accounts screen without an old message.
        connectionMessage: action.view === 'settings-accounts' ? null : state.connectionMessage,
      };
    case 'open-job':
      return { ...state, selectedJobId: action.jobId, view: 'detail' };
    case 'job-saved':
      return { ...state, jobs: withSavedJob(state.jobs, action.job) };
    case 'job-deleted': {
      const wasSelected = state.selectedJobId === action.jobId;
      return {
        ...state,
        jobs: state.jobs.filter((job) => job.id !== action.jobId),
        selectedJobId: wasSelected ? null : state.selectedJobId,
        view: wasSelected ? 'jobs' : state.view,
      };
    }
    case 'preferences':
      return { ...state, preferences: action.preferences };
    case 'ready-dismissed':
      return { ...state, readyDismissed: true };
    case 'new-job':
      return { ...state, newJobOpen: action.open };
    case 'draft':
      return { ...state, draft: action.draft };
    case 'activity-log':
      return { ...state, activityLogOpen: action.open };
    case 'job-menu':
      return { ...state, openJobMenu: action.jobId };
    case 'connection-message':
      return { ...state, connectionMessage: action.text };
    case 'toggle-why':
      return { ...state, showWhy: !state.showWhy };
    case 'app-version':
      return { ...state, appVersion: action.version };
    case 'update':
      return { ...state, update: action.update };
  }
}
