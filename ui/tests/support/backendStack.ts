// A real tavrin-backend on a simulated Mac with the fake Google service, in a temporary folder of
// its own: what the browser tests run the interface against.
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { firstLine, freePort, start, waitUntil, type Started } from './processes';

const BUILD_DIR = resolve(
  process.env.TAVRIN_BUILD_DIR ?? join(fileURLToPath(new URL('.', import.meta.url)), '../../../build'),
);
const SIM_BIN = join(BUILD_DIR, 'sim/bin');
const BACKEND = join(BUILD_DIR, 'Mirolet.app/Contents/MacOS/tavrin-backend');
const START_TIMEOUT_MS = 20_000;

export interface SimulatedMacOptions {
  /** No Outlook at all. */
  notInstalled?: boolean;
  /** The user refused Automation: every script that addresses Outlook fails. */
  automationDenied?: boolean;
  client?: 'legacy' | 'new';
}

export interface GoogleAccountSeed {
  email: string;
  calendars: { id: string; summary: string; primary?: boolean }[];
}

export const SAMPLE_ACCOUNT: GoogleAccountSeed = {
  email: 'ana.lee@example.com',
  calendars: [
    { id: 'ana.lee@example.com', summary: 'ana.lee@example.com', primary: true },
    { id: 'outlook-copies@group.calendar.example', summary: 'Outlook copies' },
  ],
};

export class BackendStack {
  readonly folder = mkdtempSync(join(tmpdir(), 'mirolet-ui-'));
  readonly home = join(this.folder, 'home');
  readonly token = randomBytes(16).toString('hex');
  port = 0;
  googleUrl = '';
  private google: Started | null = null;
  private backend: Started | null = null;

  static async start(mac: SimulatedMacOptions = {}): Promise<BackendStack> {
    const stack = new BackendStack();
    try {
      stack.makeHome(mac);
      await stack.startGoogle();
      await stack.startBackend();
      return stack;
    } catch (error) {
      await stack.stop();
      throw error;
    }
  }

  private makeHome(mac: SimulatedMacOptions) {
    if (!existsSync(BACKEND)) throw new Error(`no backend at ${BACKEND}: run ./dev build first`);
    const options = ['--client', mac.client ?? 'legacy'];
    if (mac.notInstalled) options.push('--not-installed');
    execFileSync(join(SIM_BIN, 'make-sim-home'), [this.home, ...options], { stdio: 'ignore' });
    if (mac.automationDenied) this.setAutomationDenied(true);
  }

  /** The user refusing or allowing Automation for Outlook on the simulated Mac. */
  setAutomationDenied(denied: boolean) {
    const statePath = join(this.home, '.macsim/state.json');
    const state = JSON.parse(readFileSync(statePath, 'utf8'));
    writeFileSync(statePath, JSON.stringify({ ...state, automation_denied: denied }));
  }

  private async startGoogle() {
    this.google = start(join(SIM_BIN, 'fake-google'), ['--port', '0', '--parent-pid', String(process.pid)], process.env);
    this.googleUrl = await firstLine(this.google, START_TIMEOUT_MS);
    mkdirSync(join(this.folder, 'assets'));
    mkdirSync(join(this.folder, 'data'));
    writeFileSync(join(this.folder, 'assets/credentials.json'), JSON.stringify(await this.googleAdmin('GET', '/_sim/credentials')));
  }

  /** Starts the backend (again, after `stopBackend`) on a fresh port. */
  async startBackend() {
    this.port = await freePort();
    this.backend = start(BACKEND, ['--port', String(this.port), '--parent-pid', String(process.pid)], {
      HOME: this.home,
      PATH: `${SIM_BIN}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      BROWSER: join(SIM_BIN, 'fake-browser'),
      TAVRIN_DATA_DIR: join(this.folder, 'data'),
      TAVRIN_ASSET_DIR: join(this.folder, 'assets'),
      TAVRIN_GOOGLE_API_URL: this.googleUrl,
      TAVRIN_API_TOKEN: this.token,
    });
    const backend = this.backend;
    await waitUntil(
      async () => {
        if (backend.process.exitCode !== null) throw new Error(`the backend ended: ${backend.stderr()}`);
        return (await fetch(`http://127.0.0.1:${this.port}/health`)).ok;
      },
      START_TIMEOUT_MS,
      'the backend answering /health',
    );
  }

  async stopBackend() {
    await this.backend?.stop();
    this.backend = null;
  }

  async stop() {
    await this.stopBackend();
    await this.google?.stop();
    this.google = null;
    rmSync(this.folder, { recursive: true, force: true });
  }

  async googleAdmin(method: string, path: string, body?: unknown): Promise<unknown> {
    const answer = await fetch(this.googleUrl + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${await answer.text()}`);
    return answer.json();
  }

  addGoogleAccount(account: GoogleAccountSeed = SAMPLE_ACCOUNT) {
    return this.googleAdmin('POST', '/_sim/accounts', account);
  }

  /** Calls the backend's API as the interface would. */
  async api<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
    const answer = await fetch(`http://127.0.0.1:${this.port}${path}`, {
      method,
      headers: { 'content-type': 'application/json', 'x-tavrin-token': this.token },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${await answer.text()}`);
    return (await answer.json()) as T;
  }

  /** Signs an account in through the backend's real browser sign-in, without the interface. */
  async connectGoogle(email: string) {
    await this.googleAdmin('POST', '/_sim/next-sign-in', { email });
    await this.api('POST', '/google/accounts/connect');
    await waitUntil(
      async () => (await this.api<{ status: string }>('GET', '/google/accounts/connect/status')).status === 'complete',
      START_TIMEOUT_MS,
      `the sign-in of ${email}`,
    );
  }
}
