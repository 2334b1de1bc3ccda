// Stands in for the desktop app's side of the page bridge (`window.tavrinDesktop`) in a plain
// browser: the same command table and argument checks as the shell, `backend_connection`
// answering the real backend's port and token, and a record of every command the page sent, so
// that tests can assert what reached the window, the Dock and the notifications.
import type { BrowserContext, Page } from '@playwright/test';

type ArgumentType = 'boolean' | 'string';

// Command name → its members and their types; anything else is refused as the shell does.
const SIGNATURES: Record<string, Record<string, ArgumentType>> = {
  show_main_window: {},
  hide_main_window: {},
  set_keep_running: { enabled: 'boolean' },
  set_dock_visible: { visible: 'boolean' },
  quit_app: {},
  os_notify: { title: 'string', body: 'string' },
  restart_stale_backend: {},
  backend_connection: {},
  app_version: {},
  autostart_is_enabled: {},
  autostart_enable: {},
  autostart_disable: {},
  open_url: { url: 'string' },
  restart_app: {},
  notification_permission_granted: {},
  request_notification_permission: {},
  update_check: {},
  update_download_and_install: {},
};

export interface DesktopCall {
  command: string;
  args: Record<string, unknown>;
}

export interface BackendHandle {
  port: number;
  token: string;
}

export interface AvailableUpdateSeed {
  version: string;
  notes: string;
  pub_date: string;
  /** The download's size and chunks, as the updater reports them. */
  chunks: number[];
}

function refusal(command: string, args: unknown): string | null {
  const signature = SIGNATURES[command];
  if (!signature) return 'unknown command';
  if (args === null || typeof args !== 'object' || Array.isArray(args)) return 'arguments must be an object';
  for (const [name, value] of Object.entries(args)) {
    if (!(name in signature)) return `unknown argument ${name}`;
    if (typeof value !== signature[name]) return `${name} must be a ${signature[name]}`;
  }
  for (const name of Object.keys(signature)) {
    if (!(name in (args as object))) return `missing argument ${name}`;
  }
  return null;
}

const OPENABLE_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

export class DesktopStandIn {
  readonly calls: DesktopCall[] = [];
  autostart = false;
  update: AvailableUpdateSeed | null = null;

  /**
   * @param backend the connection `backend_connection` answers.
   * @param recover what `restart_stale_backend` does: replaces the stale service and answers
   *   the new connection, or throws the recovery's error text.
   */
  constructor(
    private backend: BackendHandle,
    private readonly recover: () => Promise<BackendHandle> = async () => {
      throw new Error('The Tavrin background service did not become ready. Try restarting it again.');
    },
  ) {}

  commands(name: string): DesktopCall[] {
    return this.calls.filter((call) => call.command === name);
  }

  async install(context: BrowserContext): Promise<void> {
    await context.exposeBinding('__tavrinDesktopInvoke', async ({ page }, command: string, args: unknown) => {
      try {
        return { ok: true, value: await this.invoke(page, command, args ?? {}) };
      } catch (error) {
        return { ok: false, message: error instanceof Error ? error.message : String(error) };
      }
    });
    await context.addInitScript(() => {
      const listeners = new Map<string, Set<(payload: unknown) => void>>();
      const page = window as unknown as {
        __tavrinDesktopInvoke(command: string, args: unknown): Promise<{ ok: boolean; value?: unknown; message?: string }>;
        __tavrinDesktopEmit(event: string, payload: unknown): void;
      };
      page.__tavrinDesktopEmit = (event, payload) => listeners.get(event)?.forEach((handler) => handler(payload));
      (window as unknown as { tavrinDesktop: unknown }).tavrinDesktop = {
        async invoke(command: string, args?: object) {
          const answer = await page.__tavrinDesktopInvoke(command, args);
          if (!answer.ok) throw new Error(answer.message);
          return answer.value ?? null;
        },
        listen(event: string, handler: (payload: unknown) => void) {
          const handlers = listeners.get(event) ?? new Set();
          handlers.add(handler);
          listeners.set(event, handlers);
          return () => handlers.delete(handler);
        },
      };
    });
  }

  private async invoke(page: Page, command: string, args: unknown): Promise<unknown> {
    const why = refusal(command, args);
    if (why) throw new Error(`The desktop app refused the command ${command}: ${why}.`);
    const members = args as Record<string, unknown>;
    this.calls.push({ command, args: members });
    switch (command) {
      case 'backend_connection':
        return { port: this.backend.port, token: this.backend.token };
      case 'restart_stale_backend':
        this.backend = await this.recover();
        return null;
      case 'app_version':
        return '2.2.0';
      case 'autostart_is_enabled':
        return this.autostart;
      case 'autostart_enable':
      case 'autostart_disable':
        this.autostart = command === 'autostart_enable';
        return null;
      case 'notification_permission_granted':
        return true;
      case 'request_notification_permission':
        return 'granted';
      case 'open_url':
        if (!OPENABLE_SCHEMES.includes(new URL(String(members.url)).protocol)) {
          throw new Error('Only web, e-mail and telephone addresses can be opened.');
        }
        return null;
      case 'update_check':
        return this.update && { version: this.update.version, notes: this.update.notes, pub_date: this.update.pub_date };
      case 'update_download_and_install':
        return this.download(page);
      default:
        return null;
    }
  }

  private async download(page: Page): Promise<null> {
    if (!this.update) throw new Error('There is no update to install.');
    const emit = (payload: unknown) =>
      page.evaluate(([event, data]) => (window as unknown as { __tavrinDesktopEmit(e: string, p: unknown): void }).__tavrinDesktopEmit(event as string, data), ['update-progress', payload] as const);
    const total = this.update.chunks.reduce((sum, chunk) => sum + chunk, 0);
    await emit({ event: 'Started', content_length: total });
    for (const chunk of this.update.chunks) await emit({ event: 'Progress', chunk_length: chunk });
    await emit({ event: 'Finished' });
    return null;
  }
}
