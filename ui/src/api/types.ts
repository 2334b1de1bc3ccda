// The records of the backend's HTTP API, as the service answers them. Members the service may
// leave out are optional; members it always sends but may set to null are `| null`.

/** One sync job as stored, plus the number of Google copies it tracks. */
export interface JobRecord {
  id: string;
  name: string;
  outlook_calendar_id: number | null;
  google_calendar_id: string | null;
  google_account_id: string | null;
  days_back: number;
  days_ahead: number;
  /** Minutes between background runs; 0 runs the job only on demand. */
  sync_interval: number;
  include_recurring: boolean;
  delete_removed: boolean;
  copy_attendees: boolean;
  enabled: boolean;
  last_sync: string | null;
  preserve_next_sync?: boolean;
  /** A run deleting over this share of the copies (and over 5), or all, is held; 50 if absent. */
  deletion_guard_percent?: number;
  tracked_count?: number;
  /** Deletions the guard held back, waiting for "Delete them" or "Keep the copies". */
  held_deletions?: number;
  /** What the last check of the job's Google copies found changed or deleted behind its back. */
  google_drift?: GoogleDrift;
  /** The last run wrote something that "Undo last sync" can take back. */
  undo_available?: boolean;
}

export interface GoogleDrift {
  changed: number;
  deleted: number;
  checked_at: string | null;
}

/** The body of a save: the job as the interface edits it; a null or empty id makes a new job. */
export type JobDraft = Omit<
  JobRecord,
  'id' | 'tracked_count' | 'held_deletions' | 'preserve_next_sync' | 'google_drift' | 'undo_available'
> & {
  id: string | null;
};

export interface GoogleAccount {
  /** Lower case; the reconnect driver compares it exactly. */
  id: string;
  email: string;
  connected: boolean;
  needs_reconnect: boolean;
  calendar_count: number;
  job_count: number;
}

export interface GoogleCalendar {
  id: string;
  name: string;
  primary: boolean;
  account_id: string;
  account_email: string;
}

export type OutlookMode = 'not_installed' | 'new_outlook' | 'legacy' | 'unknown';

export interface OutlookStatus {
  mode: OutlookMode;
  installed: boolean;
  calendar_accessible: boolean;
  calendar_count: number;
  message: string;
  error?: string;
}

export interface OutlookCalendar {
  /** Negative for New Outlook calendars, 0 or more for classic Outlook. */
  id: number;
  name: string;
  event_count: number;
  /** The account's address, or empty when Outlook names none. */
  account: string;
}

export type ConnectStatus = 'idle' | 'running' | 'complete' | 'error';

export interface ConnectSnapshot {
  status: ConnectStatus;
  account: GoogleAccount | null;
  error: string | null;
  target_account_id: string | null;
}

export interface GoogleStatus {
  connected: boolean;
  account_count: number;
}

export interface SyncResult {
  summary: string;
  created: number;
  updated: number;
  deleted: number;
  skipped: number;
  held_deletions: number;
  errors: string[];
  warnings: string[];
  created_titles: string[];
  updated_titles: string[];
  deleted_titles: string[];
  pair: JobRecord | null;
  tracked_count: number;
}

export type PreviewAction = 'create' | 'update' | 'delete' | 'hide' | 'held';

/** What a run would do, planned without writing anything. */
export interface SyncPreview {
  counts: Record<'create' | 'update' | 'delete' | 'unchanged' | 'hidden' | 'held', number>;
  /** The first items in the order the run would write them. */
  items: { action: PreviewAction; title: string; start: string | null }[];
  /** How many items were left out of `items`. */
  more_items: number;
}

/** What saving a job with another Google calendar would do to its copies. */
export interface RepointPreview {
  /** Moved to the new calendar of the same Google account. */
  moved: number;
  /** Deleted from a calendar of another account and created anew. */
  replaced: number;
}

export interface VerifyResult {
  checked: number;
  changed_in_google: number;
  deleted_in_google: number;
  checked_at: string;
}

export interface UndoProblem {
  title: string;
  reason: string;
}

export interface UndoResult {
  undone: number;
  /** Copies changed in Google since the run: left as they are. */
  refused: UndoProblem[];
  failed: UndoProblem[];
  /** Hidden in the app, or gone from Outlook, since: left as they are. */
  skipped: UndoProblem[];
}

export interface ResetResult {
  deleted: number;
  errors: number;
  tracked_count: number;
}

export interface Attendee {
  email: string | null;
  name: string | null;
  role: string | null;
  status: string | null;
}

export type EventSyncStatus =
  | 'synced'
  | 'pending'
  | 'skipped'
  | 'error'
  | 'hidden'
  /** Found changed or gone by the last check of the job's Google copies. */
  | 'changed_in_google'
  | 'deleted_in_google';

/** One cached Outlook event of a job with its sync status. */
export interface CalendarEvent {
  pair_id: string;
  outlook_id: string;
  subject: string | null;
  location: string | null;
  description: string | null;
  start_time: string | null;
  end_time: string | null;
  all_day: boolean;
  timezone: string | null;
  is_private: boolean;
  free_busy: string | null;
  is_occurrence: boolean;
  organizer: string | null;
  attendees: Attendee[];
  attendee_count: number;
  has_reminder: boolean;
  reminder_minutes: number | null;
  modified: string | null;
  cancelled: boolean;
  status: EventSyncStatus;
  status_detail: string | null;
  google_event_id: string | null;
  synced_at: string | null;
  captured_at: string;
}

export interface JobSummary {
  id: string;
  name: string;
  enabled: boolean;
  outlook_calendar_id: number | null;
  google_calendar_id: string | null;
  google_account_id: string | null;
  last_sync: string | null;
  days_back: number;
  days_ahead: number;
}

export interface CalendarPayload {
  events: CalendarEvent[];
  pairs: JobSummary[];
}

export interface CalendarRefreshResult extends CalendarPayload {
  refreshed: string[];
  /** Error text by job id. */
  errors: Record<string, string>;
}

export interface HiddenChange {
  event: CalendarEvent | null;
}

export interface StateSnapshot {
  google: GoogleStatus;
  google_accounts?: GoogleAccount[];
  pairs: JobRecord[];
  /** Why no job is listed: the job configuration file cannot be read. */
  pairs_error?: string;
  outlook: OutlookStatus;
  logs: string[];
}

export interface Health {
  ok: boolean;
  protocol_version: number;
}

export interface LogsAnswer {
  logs: string[];
}

export interface LogPathAnswer {
  path: string;
}

export interface Deleted {
  deleted: boolean;
}

export interface Ok {
  ok: boolean;
}
