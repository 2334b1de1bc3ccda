// The frame's reads of the backend: the full load after start and after every user action, the
// Outlook check of the setup screen and the calendar screen, and the poll of the log and the job
// list.
import type { Api } from '../api/client';
import type { OutlookCalendar, OutlookStatus } from '../api/types';
import type { LoadedData } from './state';

export const POLL_INTERVAL_MS = 2500;
export const START_READY_BUDGET_MS = 45000;
export const RECOVERY_READY_BUDGET_MS = 5000;

async function readableOutlookCalendars(api: Api, status: OutlookStatus): Promise<OutlookCalendar[]> {
  if (!status.calendar_accessible) return [];
  return api.outlookCalendars().catch(() => []);
}

/** Everything the screens show. Only a failure to read the state fails the load. */
export async function fullLoad(api: Api): Promise<LoadedData> {
  const state = await api.state();
  const [logPath, outlookCalendars, googleCalendars] = await Promise.all([
    api.logPath().then((answer) => answer.path, () => null),
    readableOutlookCalendars(api, state.outlook),
    state.google.connected ? api.googleCalendars().catch(() => []) : Promise.resolve([]),
  ]);
  return {
    jobs: state.pairs,
    jobsError: state.pairs_error ?? null,
    logLines: state.logs,
    googleAccounts: state.google_accounts ?? [],
    outlookStatus: state.outlook,
    logPath,
    outlookCalendars,
    googleCalendars,
  };
}

/** Asks Outlook afresh; the calendars then come from that same listing, kept by the backend. */
export async function checkOutlook(api: Api) {
  const status = await api.outlookStatus(true);
  return { status, calendars: await readableOutlookCalendars(api, status) };
}
