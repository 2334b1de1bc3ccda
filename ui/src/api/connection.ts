// Where the backend of this launch listens. Inside the desktop app the shell says (and says
// something new after it restarted a stale service); the development server passes on the
// values of its environment; a production page outside the app has only the default port.
import { DEFAULT_BACKEND_PORT, type BackendConnection, type ConnectionSource } from './client';
import type { Native } from './native';

declare const __TAVRIN_DEV_BACKEND__: BackendConnection | null;

export interface RenewableConnection {
  current: ConnectionSource;
  /** Forgets the known connection, so that the next call asks the desktop app again. */
  renew(): void;
}

export function backendConnectionSource(native: Native): RenewableConnection {
  let known: Promise<BackendConnection> | null = null;
  const ask = async (): Promise<BackendConnection> => {
    if (native.insideDesktopApp) return native.backendConnection();
    return __TAVRIN_DEV_BACKEND__ ?? { port: DEFAULT_BACKEND_PORT, token: '' };
  };
  return {
    current: () => {
      known ??= ask().catch((error: unknown) => {
        known = null;
        throw error;
      });
      return known;
    },
    renew: () => {
      known = null;
    },
  };
}
