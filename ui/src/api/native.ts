// The desktop app's native commands, through the bridge it puts into the page as
// `window.tavrinDesktop`. Outside the desktop app (a browser on the development server) each
// wrapper does what a page can do on its own, mostly nothing.
import { ONLY_IN_APP, RECOVERY_ONLY_IN_APP } from './messages';
import { NO_PROGRESS, nextProgress, type DownloadProgress, type UpdateProgressEvent } from './updateProgress';
import type { BackendConnection } from './client';

export interface DesktopBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    tavrinDesktop?: DesktopBridge;
  }
}

export const BUILT_IN_VERSION = '2.2.0';
export const UPDATE_CHECK_TIMEOUT_MS = 30_000;
export const UPDATE_INSTALL_TIMEOUT_MS = 120_000;

export interface AvailableUpdate {
  version: string;
  notes: string;
  pub_date?: string | null;
}

/** What a page can do by itself, apart from the bridge; tests replace it. */
export interface PageFacilities {
  /** The web view's notification permission, or null when it has no Notification API. */
  notificationPermission(): NotificationPermission | null;
  showWebNotification(title: string, body: string): void;
  openInNewContext(url: string): void;
}

export const browserPage: PageFacilities = {
  notificationPermission: () => (typeof Notification === 'undefined' ? null : Notification.permission),
  showWebNotification: (title, body) => {
    new Notification(title, { body });
  },
  openInNewContext: (url) => {
    window.open(url, '_blank', 'noopener,noreferrer');
  },
};

/** The bridge when the page runs inside the desktop app, else null. */
export function findDesktopBridge(): DesktopBridge | null {
  try {
    return window.tavrinDesktop ?? null;
  } catch {
    return null;
  }
}

function withTimeout<T>(work: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expiry = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took too long. Try again later.`)), ms);
  });
  return Promise.race([work, expiry]).finally(() => clearTimeout(timer));
}

function isBackendConnection(value: unknown): value is BackendConnection {
  const candidate = value as Partial<BackendConnection> | null;
  return typeof candidate?.port === 'number' && typeof candidate.token === 'string';
}

export function createNative(bridge: DesktopBridge | null, page: PageFacilities = browserPage) {
  // Window and preference commands are best effort: the interface works on without them.
  const send = async (command: string, args?: Record<string, unknown>) => {
    if (!bridge) return;
    try {
      await bridge.invoke(command, args);
    } catch {
      // Ignored on purpose, see above.
    }
  };
  const requireBridge = (): DesktopBridge => {
    if (!bridge) throw new Error(ONLY_IN_APP);
    return bridge;
  };

  const notificationPermission = async (): Promise<boolean> => {
    if (!bridge) return false;
    try {
      const webPermission = page.notificationPermission();
      let granted =
        webPermission === 'default' || webPermission === null
          ? (await bridge.invoke('notification_permission_granted')) === true
          : webPermission === 'granted';
      if (!granted) granted = (await bridge.invoke('request_notification_permission')) === 'granted';
      return granted;
    } catch {
      return false;
    }
  };

  return {
    insideDesktopApp: bridge !== null,
    notificationPermission,

    async notify(title: string, body: string): Promise<void> {
      if (!bridge) return;
      // The web view's own notification needs its own permission too; without it the shell
      // posts the notification natively.
      if ((await notificationPermission()) && page.notificationPermission() === 'granted') {
        try {
          page.showWebNotification(title, body);
          return;
        } catch {
          // Falls back to the native notification below.
        }
      }
      await send('os_notify', { title, body });
    },

    setKeepRunning: (enabled: boolean) => send('set_keep_running', { enabled }),
    setDockVisible: (visible: boolean) => send('set_dock_visible', { visible }),
    showWindow: () => send('show_main_window'),
    hideWindow: () => send('hide_main_window'),
    quit: () => send('quit_app'),

    async restartBackend(): Promise<void> {
      if (!bridge) throw new Error(RECOVERY_ONLY_IN_APP);
      await bridge.invoke('restart_stale_backend');
    },

    async setLaunchAtLogin(wanted: boolean): Promise<void> {
      if (!bridge) return;
      try {
        const enabled = (await bridge.invoke('autostart_is_enabled')) === true;
        if (wanted && !enabled) await bridge.invoke('autostart_enable');
        if (!wanted && enabled) await bridge.invoke('autostart_disable');
      } catch {
        // Launch at login may be unavailable on this system; the app runs without it.
      }
    },

    async openUrl(url: string): Promise<void> {
      if (bridge) {
        try {
          await bridge.invoke('open_url', { url });
          return;
        } catch {
          // Falls back to the web view's own new window.
        }
      }
      page.openInNewContext(url);
    },

    async appVersion(): Promise<string> {
      if (!bridge) return BUILT_IN_VERSION;
      try {
        const version = await bridge.invoke('app_version');
        return typeof version === 'string' ? version : BUILT_IN_VERSION;
      } catch {
        return BUILT_IN_VERSION;
      }
    },

    restartApp: async () => {
      await requireBridge().invoke('restart_app');
    },

    async checkForUpdate(): Promise<AvailableUpdate | null> {
      const answer = await withTimeout(
        requireBridge().invoke('update_check'),
        UPDATE_CHECK_TIMEOUT_MS,
        'The update check',
      );
      return (answer as AvailableUpdate | null) ?? null;
    },

    async downloadAndInstallUpdate(onProgress: (progress: DownloadProgress) => void): Promise<void> {
      const desktop = requireBridge();
      let progress = NO_PROGRESS;
      const stopListening = desktop.listen('update-progress', (payload) => {
        progress = nextProgress(progress, payload as UpdateProgressEvent);
        onProgress(progress);
      });
      try {
        await withTimeout(
          desktop.invoke('update_download_and_install'),
          UPDATE_INSTALL_TIMEOUT_MS,
          'The update download',
        );
      } finally {
        stopListening();
      }
    },

    async backendConnection(): Promise<BackendConnection> {
      const answer = await requireBridge().invoke('backend_connection');
      if (!isBackendConnection(answer)) {
        throw new Error('The desktop app did not say where its background service listens.');
      }
      return answer;
    },
  };
}

export type Native = ReturnType<typeof createNative>;
