// Which desktop notifications follow a sync run the user started, and what they say.
// Runs by the backend's scheduler never come through here.
import type { Preferences } from '../settings/preferences';

export interface RunOutcome {
  created: number;
  updated: number;
  deleted: number;
  errors: string[];
  created_titles: string[];
  updated_titles: string[];
  deleted_titles: string[];
}

export type NoticePreferences = Pick<
  Preferences,
  | 'notificationsEnabled'
  | 'notifyOnNewEvents'
  | 'notifyOnChangedEvents'
  | 'notifyOnDeletedEvents'
  | 'notifyOnErrors'
  | 'notifyOnComplete'
>;

export interface Notice {
  title: string;
  body: string;
}

const LISTED_TITLES = 3;

export function titleList(titles: readonly string[]): string {
  const named = titles.map((title) => title || '(no subject)');
  const listed = named.slice(0, LISTED_TITLES).join(', ');
  const rest = named.length - LISTED_TITLES;
  return rest > 0 ? `${listed} and ${rest} more` : listed;
}

function changeNotice(titles: readonly string[], one: string, many: (count: number) => string): Notice {
  return { title: titles.length === 1 ? one : many(titles.length), body: titleList(titles) };
}

export function runNotices(outcome: RunOutcome, jobName: string, preferences: NoticePreferences): Notice[] {
  if (!preferences.notificationsEnabled) return [];
  const notices: Notice[] = [];
  const { errors, created_titles: created, updated_titles: updated, deleted_titles: deleted } = outcome;
  if (preferences.notifyOnErrors && errors.length > 0) {
    notices.push({
      title: `${jobName}: sync needs attention`,
      body: errors.length === 1 ? errors[0] : `${errors.length} sync errors. Open Sennaro to review.`,
    });
  }
  if (preferences.notifyOnNewEvents && created.length > 0) {
    notices.push(changeNotice(created, 'New event synced', (n) => `${n} new events synced`));
  }
  if (preferences.notifyOnChangedEvents && updated.length > 0) {
    notices.push(changeNotice(updated, 'Event updated', (n) => `${n} events updated`));
  }
  if (preferences.notifyOnDeletedEvents && deleted.length > 0) {
    notices.push(changeNotice(deleted, 'Event removed', (n) => `${n} events removed`));
  }
  const changes = outcome.created + outcome.updated + outcome.deleted;
  if (preferences.notifyOnComplete && errors.length === 0 && changes === 0) {
    notices.push({ title: `${jobName}: up to date`, body: 'No changes in the latest sync.' });
  }
  return notices;
}
