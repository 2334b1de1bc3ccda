// The interface's only way to the backend service: the request operation with its error texts,
// one operation per endpoint, the readiness wait and the Google sign-in driver.
import { systemClock, type Clock } from './clock';
import {
  BACKEND_UNREACHABLE,
  OTHER_SIGN_IN_RUNNING,
  PREVIOUS_SERVICE_RUNNING,
  SIGN_IN_FAILED,
  SIGN_IN_TIMED_OUT,
} from './messages';
import type {
  CalendarPayload,
  CalendarRefreshResult,
  ConnectSnapshot,
  Deleted,
  GoogleAccount,
  GoogleCalendar,
  GoogleStatus,
  Health,
  HiddenChange,
  JobDraft,
  JobRecord,
  LogPathAnswer,
  LogsAnswer,
  Ok,
  OutlookCalendar,
  OutlookStatus,
  RepointPreview,
  ResetResult,
  StateSnapshot,
  SyncPreview,
  SyncResult,
  UndoResult,
  VerifyResult,
} from './types';

export const PROTOCOL_VERSION = 4;
export const DEFAULT_BACKEND_PORT = 8765;

/** Where the backend of the current launch listens and the token it expects. */
export interface BackendConnection {
  port: number;
  token: string;
}

export type Fetch = typeof fetch;

/** A failed call, carrying the backend's sentence and, for error answers, the HTTP status. */
export class ApiError extends Error {
  constructor(message: string, readonly status?: number) {
    super(message);
    this.name = 'ApiError';
  }
}

export function backendAddress(port: number): string {
  return `http://127.0.0.1:${port}`;
}

/**
 * The sentence of an error answer: the body's `detail` text, the first `msg` of a validation
 * error's `detail` array, else the body itself, or the status when the body is empty.
 */
export function errorAnswerText(status: number, body: string): string {
  if (body === '') return `Request failed: ${status}`;
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return body;
  }
  const detail = (parsed as { detail?: unknown } | null)?.detail;
  if (typeof detail === 'string') return detail;
  if (Array.isArray(detail)) {
    const msg = (detail[0] as { msg?: unknown } | undefined)?.msg;
    if (typeof msg === 'string') return msg;
  }
  return body;
}

// The web view reports a connection that could not be made as a TypeError: WebKit says
// "Load failed", Chromium (the desktop app's web view) "Failed to fetch".
function isConnectionFailure(error: unknown): boolean {
  return (
    error instanceof Error && (error.message === 'Load failed' || error.message === 'Failed to fetch')
  );
}

export interface RequestOptions {
  method?: 'GET' | 'POST' | 'DELETE';
  body?: unknown;
  headers?: Record<string, string>;
}

/** Sends one call to the backend and answers its parsed JSON, or fails with one readable text. */
export async function request<T>(
  connection: BackendConnection,
  path: string,
  options: RequestOptions = {},
  fetchImpl: Fetch = fetch,
): Promise<T> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  if (path !== '/health') headers['x-tavrin-token'] = connection.token;
  Object.assign(headers, options.headers);
  let response: Response;
  try {
    response = await fetchImpl(backendAddress(connection.port) + path, {
      method: options.method ?? 'GET',
      headers,
      body: options.body === undefined ? undefined : JSON.stringify(options.body),
    });
  } catch (error) {
    if (isConnectionFailure(error)) throw new ApiError(BACKEND_UNREACHABLE);
    throw error;
  }
  if (!response.ok) {
    throw new ApiError(errorAnswerText(response.status, await response.text()), response.status);
  }
  return (await response.json()) as T;
}

export const READY_PROBE_TIMEOUT_MS = 2000;
export const READY_PROBE_PAUSE_MS = 400;
export const DEFAULT_READY_BUDGET_MS = 30000;

type ProbeOutcome = 'ready' | 'previous-service' | 'no-answer';

async function probeHealth(port: number, timeoutMs: number, fetchImpl: Fetch): Promise<ProbeOutcome> {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    const response = await fetchImpl(`${backendAddress(port)}/health`, { signal: abort.signal });
    if (!response.ok) return 'no-answer';
    const health = (await response.json()) as Partial<Health> | null;
    return health?.ok === true && health.protocol_version === PROTOCOL_VERSION
      ? 'ready'
      : 'previous-service';
  } catch {
    return 'no-answer';
  } finally {
    clearTimeout(timer);
  }
}

/**
 * Waits until the backend on `port` answers the health handshake of this release. A service that
 * answers anything else is one left over from another launch, and waiting will not change it.
 */
export async function waitForReady(
  port: number,
  budgetMs: number = DEFAULT_READY_BUDGET_MS,
  fetchImpl: Fetch = fetch,
  clock: Clock = systemClock,
): Promise<void> {
  const deadline = clock.now() + budgetMs;
  while (clock.now() < deadline) {
    const timeout = Math.max(1, Math.min(READY_PROBE_TIMEOUT_MS, deadline - clock.now()));
    const outcome = await probeHealth(port, timeout, fetchImpl);
    if (outcome === 'ready') return;
    if (outcome === 'previous-service') throw new ApiError(PREVIOUS_SERVICE_RUNNING);
    const pause = Math.min(READY_PROBE_PAUSE_MS, deadline - clock.now());
    if (pause > 0) await clock.sleep(pause);
  }
  throw new ApiError(BACKEND_UNREACHABLE);
}

/** Answers the connection to use for the next call; the desktop app may change it on recovery. */
export type ConnectionSource = () => Promise<BackendConnection>;

const segment = encodeURIComponent;

/** One operation per backend endpoint. */
export function createApi(connection: ConnectionSource, fetchImpl: Fetch = fetch) {
  const call = async <T>(path: string, options?: RequestOptions) =>
    request<T>(await connection(), path, options, fetchImpl);
  const post = <T>(path: string, body?: unknown) => call<T>(path, { method: 'POST', body });
  const remove = <T>(path: string) => call<T>(path, { method: 'DELETE' });
  return {
    health: () => call<Health>('/health'),
    waitForReady: async (budgetMs?: number) =>
      waitForReady((await connection()).port, budgetMs, fetchImpl),
    state: () => call<StateSnapshot>('/state'),
    logs: () => call<LogsAnswer>('/logs'),
    logPath: () => call<LogPathAnswer>('/logs/path'),
    /** With `renew`, Outlook is asked afresh instead of answering what the backend kept. */
    outlookStatus: (renew = false) => call<OutlookStatus>(`/outlook/status${renew ? '?refresh=1' : ''}`),
    outlookOpen: () => post<Ok>('/outlook/open'),
    outlookCalendars: () => call<OutlookCalendar[]>('/outlook/calendars'),
    googleStatus: () => call<GoogleStatus>('/google/status'),
    googleAccounts: () => call<GoogleAccount[]>('/google/accounts'),
    googleConnectStart: (accountId: string | null) =>
      post<ConnectSnapshot>(
        accountId === null
          ? '/google/accounts/connect'
          : `/google/accounts/${segment(accountId)}/reconnect`,
      ),
    googleConnectStatus: () => call<ConnectSnapshot>('/google/accounts/connect/status'),
    googleDisconnectAccount: (accountId: string) =>
      remove<Deleted>(`/google/accounts/${segment(accountId)}`),
    googleCalendars: () => call<GoogleCalendar[]>('/google/calendars'),
    listPairs: () => call<JobRecord[]>('/sync-pairs'),
    savePair: (job: JobDraft) => post<JobRecord>('/sync-pairs', job),
    deletePair: (pairId: string) => remove<Deleted>(`/sync-pairs/${pairId}`),
    syncPair: (pairId: string) => post<SyncResult>(`/sync-pairs/${pairId}/sync`),
    resetPair: (pairId: string) => post<ResetResult>(`/sync-pairs/${pairId}/reset`),
    applyHeldDeletions: (pairId: string) => post<SyncResult>(`/sync-pairs/${pairId}/held-deletions/apply`),
    keepHeldCopies: (pairId: string) => post<JobRecord>(`/sync-pairs/${pairId}/held-deletions/dismiss`),
    previewPair: (pairId: string) => post<SyncPreview>(`/sync-pairs/${pairId}/preview`),
    previewNewPair: (job: JobDraft) => post<SyncPreview>('/sync-pairs/preview', job),
    previewRepoint: (pairId: string, job: JobDraft) =>
      post<RepointPreview>(`/sync-pairs/${pairId}/repoint-preview`, job),
    verifyPair: (pairId: string) => post<VerifyResult>(`/sync-pairs/${pairId}/verify`),
    repairPair: (pairId: string) => post<SyncResult>(`/sync-pairs/${pairId}/repair`),
    undoPair: (pairId: string) => post<UndoResult>(`/sync-pairs/${pairId}/undo`),
    calendarEvents: (range: { start?: string; end?: string } = {}) =>
      call<CalendarPayload>(`/calendar/events${rangeQuery(range)}`),
    calendarRefresh: () => post<CalendarRefreshResult>('/calendar/refresh'),
    calendarSetHidden: (pairId: string, outlookId: string, hidden: boolean) =>
      call<HiddenChange>(`/calendar/events/${segment(pairId)}/${segment(outlookId)}/hide`, {
        method: hidden ? 'POST' : 'DELETE',
      }),
  };
}

export type Api = ReturnType<typeof createApi>;

function rangeQuery(range: { start?: string; end?: string }): string {
  const query = new URLSearchParams();
  if (range.start !== undefined) query.set('start', range.start);
  if (range.end !== undefined) query.set('end', range.end);
  const text = query.toString();
  return text === '' ? '' : `?${text}`;
}

export const SIGN_IN_START_ATTEMPTS = 5;
export const SIGN_IN_START_PAUSE_MS = 750;
export const SIGN_IN_POLLS = 300;
export const SIGN_IN_POLL_PAUSE_MS = 1000;
export const SIGN_IN_TOLERATED_POLL_FAILURES = 29;

type ConnectCalls = Pick<Api, 'googleConnectStart' | 'googleConnectStatus'>;

// A start refused because the very sign-in we want already runs is as good as a started one.
async function startSignIn(api: ConnectCalls, target: string | null, clock: Clock) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await api.googleConnectStart(target);
    } catch (startError) {
      const running = await api.googleConnectStatus().catch(() => null);
      if (running?.status === 'running' && running.target_account_id === target) return running;
      if (attempt >= SIGN_IN_START_ATTEMPTS) throw startError;
      await clock.sleep(SIGN_IN_START_PAUSE_MS);
    }
  }
}

/** The account a finished sign-in gave, a failure for a failed one, null while it runs. */
function finishedAccount(snapshot: ConnectSnapshot): GoogleAccount | null {
  if (snapshot.status === 'complete' && snapshot.account) return snapshot.account;
  if (snapshot.status === 'error') throw new ApiError(snapshot.error || SIGN_IN_FAILED);
  return null;
}

/**
 * Signs in a new Google account (`accountId` null) or the given one again, and follows the
 * backend's sign-in job to its end. The backend's job is never cancelled: one that timed out
 * here can still complete.
 */
export async function googleConnect(
  api: ConnectCalls,
  accountId: string | null = null,
  clock: Clock = systemClock,
): Promise<GoogleAccount> {
  const target = accountId;
  const started = finishedAccount(await startSignIn(api, target, clock));
  if (started) return started;
  let failuresInARow = 0;
  for (let poll = 0; poll < SIGN_IN_POLLS; poll++) {
    await clock.sleep(SIGN_IN_POLL_PAUSE_MS);
    let snapshot: ConnectSnapshot;
    try {
      snapshot = await api.googleConnectStatus();
    } catch (error) {
      failuresInARow += 1;
      if (failuresInARow > SIGN_IN_TOLERATED_POLL_FAILURES) throw error;
      continue;
    }
    failuresInARow = 0;
    if (snapshot.target_account_id !== target) throw new ApiError(OTHER_SIGN_IN_RUNNING);
    const account = finishedAccount(snapshot);
    if (account) return account;
  }
  throw new ApiError(SIGN_IN_TIMED_OUT);
}
