// Busy keys: which action is in progress. One at a time; each disables the controls of its action.

export const BUSY_RECOVERY = 'backend-recovery';
export const BUSY_OUTLOOK_CHECK = 'outlook-check';
export const BUSY_GOOGLE_SIGN_IN = 'google';
export const BUSY_ACCOUNTS_REFRESH = 'accounts-refresh';
export const BUSY_NEW_JOB = 'save';

/** A reconnect of one Google account. */
export function googleResetKey(accountId: string): string {
  return `google-reset:${accountId}`;
}

/** A disconnect of one Google account. */
export function googleDisconnectKey(accountId: string): string {
  return `google:${accountId}`;
}

/** Sign-ins, reconnects and disconnects all keep the accounts area busy. */
export function isGoogleBusy(busy: string | null): boolean {
  return busy !== null && busy.startsWith('google');
}

/** The account being reset, if a reconnect runs. */
export function accountBeingReset(busy: string | null): string | null {
  const prefix = 'google-reset:';
  return busy !== null && busy.startsWith(prefix) ? busy.slice(prefix.length) : null;
}
