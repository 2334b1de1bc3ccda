// The states of the update check and install, and the texts the settings footer and the update
// dialog show for them.
import type { AvailableUpdate } from '../../api/native';
import type { DownloadProgress } from '../../api/updateProgress';

export type UpdatePhase =
  | 'idle'
  | 'checking'
  | 'available'
  | 'up-to-date'
  | 'downloading'
  | 'ready'
  | 'error';

export interface UpdateState {
  phase: UpdatePhase;
  message: string | null;
  update: AvailableUpdate | null;
  /** Whole percent downloaded; null while the size is unknown. */
  percent: number | null;
}

export const IDLE_UPDATE: UpdateState = { phase: 'idle', message: null, update: null, percent: null };

/** A silent check is the one after start: it reports nothing but an available update. */
export function checkStarted(state: UpdateState, silent: boolean): UpdateState {
  return { ...state, phase: 'checking', message: silent ? null : 'Checking for updates…' };
}

export function checkAnswered(update: AvailableUpdate | null, silent: boolean): UpdateState {
  if (update) {
    return { phase: 'available', message: `Version ${update.version} is available.`, update, percent: null };
  }
  return silent ? IDLE_UPDATE : { ...IDLE_UPDATE, phase: 'up-to-date', message: 'Sennaro is up to date.' };
}

export function checkFailed(text: string, silent: boolean): UpdateState {
  return silent ? IDLE_UPDATE : { ...IDLE_UPDATE, phase: 'error', message: text };
}

export function downloadStarted(state: UpdateState): UpdateState {
  const version = state.update?.version ?? '';
  return { ...state, phase: 'downloading', message: `Downloading version ${version}…`, percent: 0 };
}

export function downloadProgressed(state: UpdateState, progress: DownloadProgress): UpdateState {
  return { ...state, percent: progress.percent };
}

export function installFinished(state: UpdateState): UpdateState {
  const version = state.update?.version ?? '';
  return { ...state, phase: 'ready', message: `Version ${version} is installed.`, percent: 100 };
}

export function installFailed(state: UpdateState, text: string): UpdateState {
  return { ...state, phase: 'error', message: text };
}

export function isUpdateDialogShown(state: UpdateState): boolean {
  return state.update !== null && ['available', 'downloading', 'ready', 'error'].includes(state.phase);
}

export function isUpdateBusy(state: UpdateState): boolean {
  return state.phase === 'checking' || state.phase === 'downloading';
}

export function downloadText(state: UpdateState): string {
  return state.percent === null ? 'Downloading…' : `${state.percent}% downloaded`;
}

export function updateDialogTitle(state: UpdateState): string {
  return state.phase === 'ready' ? 'Update installed' : `Update to ${state.update?.version ?? ''}`;
}
