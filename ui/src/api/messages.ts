// The texts the client fails with. Screens show them unchanged; the frame offers the recovery of
// the background service for the backend problem messages.

export const BACKEND_UNREACHABLE = 'Could not reach the Sennaro backend.';
export const PREVIOUS_SERVICE_RUNNING =
  'A previous Tavrin background service is still running. Restart the background service to continue.';
export const SERVICE_NOT_READY =
  'The Tavrin background service did not become ready. Try restarting it again.';
export const INVALID_API_TOKEN = 'Invalid API token';
export const SIGN_IN_FAILED = 'Google sign-in failed.';
export const OTHER_SIGN_IN_RUNNING =
  'A different Google sign-in is in progress. Please try again when it finishes.';
export const SIGN_IN_TIMED_OUT =
  'Google sign-in timed out. Finish sign-in in your browser and try again.';
export const RECOVERY_ONLY_IN_APP = 'This recovery action is only available in the desktop app.';
export const ONLY_IN_APP = 'This action is only available in the desktop app.';

const BACKEND_PROBLEMS = new Set([
  BACKEND_UNREACHABLE,
  PREVIOUS_SERVICE_RUNNING,
  SERVICE_NOT_READY,
  INVALID_API_TOKEN,
]);

/** Whether restarting the background service is the way out of this error. */
export function isBackendProblem(text: string): boolean {
  return BACKEND_PROBLEMS.has(text);
}

/** The text of anything thrown, for the error banner. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}
