// Jobs made through the backend's API, for tests of screens that start from existing jobs.
import { SAMPLE_ACCOUNT, type BackendStack } from './backendStack';

export const COPIES = 'outlook-copies@group.calendar.example';

export interface StoredJob {
  id: string;
  name: string;
  days_back: number;
  days_ahead: number;
  sync_interval: number;
  enabled: boolean;
  last_sync: string | null;
  tracked_count: number;
  held_deletions: number;
}

export async function outlookCalendarId(stack: BackendStack, name: string): Promise<number> {
  const calendars = await stack.api<{ id: number; name: string }[]>('GET', '/outlook/calendars');
  const calendar = calendars.find((candidate) => candidate.name === name);
  if (!calendar) throw new Error(`no Outlook calendar ${name}`);
  return calendar.id;
}

export async function signIn(stack: BackendStack) {
  await stack.addGoogleAccount();
  await stack.connectGoogle(SAMPLE_ACCOUNT.email);
}

export async function storedJobs(stack: BackendStack) {
  return stack.api<StoredJob[]>('GET', '/sync-pairs');
}

/** A manual job from the Outlook calendar "Calendar" into the copies calendar, never run. */
export async function createJob(stack: BackendStack, name = 'Work'): Promise<StoredJob> {
  return stack.api<StoredJob>('POST', '/sync-pairs', {
    name,
    outlook_calendar_id: await outlookCalendarId(stack, 'Calendar'),
    google_calendar_id: COPIES,
    sync_interval: 0,
  });
}

/** The same job, run once. */
export async function createSyncedJob(stack: BackendStack, name = 'Work'): Promise<StoredJob> {
  const job = await createJob(stack, name);
  await stack.api('POST', `/sync-pairs/${job.id}/sync`);
  const [synced] = (await storedJobs(stack)).filter((stored) => stored.id === job.id);
  return synced;
}

/** The job's copies Google holds now. */
export async function liveCopies(stack: BackendStack): Promise<{ id: string; summary?: string }[]> {
  const events = (await stack.googleAdmin('GET', `/_sim/calendars/${COPIES}/events`)) as { id: string; status: string }[];
  return events.filter((event) => event.status !== 'cancelled');
}
