// The browser tests' fixtures: a backend stack per test, the desktop app's stand-in, and the
// built interface served to the page at the development origin the backend admits.
import { test as base, expect, type BrowserContext, type Page } from '@playwright/test';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BackendStack, type SimulatedMacOptions } from './backendStack';
import { DesktopStandIn } from './desktopStandIn';

export const APP_ORIGIN = 'http://localhost:1420';
const DIST = fileURLToPath(new URL('../../dist', import.meta.url));
const CONTENT_TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.svg': 'image/svg+xml',
};

/** Answers requests for the interface's origin from the built files, as a server on 1420 would. */
export async function serveBuiltInterface(context: BrowserContext): Promise<void> {
  await context.route(`${APP_ORIGIN}/**`, async (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = normalize(join(DIST, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST)) return route.fulfill({ status: 404 });
    try {
      const body = await readFile(file);
      return route.fulfill({ status: 200, body, contentType: CONTENT_TYPES[extname(file)] ?? 'application/octet-stream' });
    } catch {
      return route.fulfill({ status: 404 });
    }
  });
}

/** Opens the interface and waits until its start sequence has ended. */
export async function openApp(page: Page): Promise<void> {
  await page.goto(`${APP_ORIGIN}/`);
  await expect(page.getByText('Starting Sennaro...')).toHaveCount(0, { timeout: 30_000 });
}

/** Serves the built interface and opens it: for tests that prepare the backend first. */
export async function openBuiltApp(context: BrowserContext, page: Page): Promise<void> {
  await serveBuiltInterface(context);
  await openApp(page);
}

/** Local storage the page finds at its first load (later loads keep what the page wrote). */
export async function seedStorage(context: BrowserContext, items: Record<string, string>): Promise<void> {
  await context.addInitScript((seed) => {
    for (const [key, value] of Object.entries(seed)) {
      if (window.localStorage.getItem(key) === null) window.localStorage.setItem(key, value);
    }
  }, items);
}

interface Fixtures {
  mac: SimulatedMacOptions;
  /** Local storage at the first load; by default the "You're all set" screen was dismissed. */
  storage: Record<string, string>;
  stack: BackendStack;
  desktop: DesktopStandIn;
  app: Page;
}

export const test = base.extend<Fixtures>({
  mac: [{}, { option: true }],
  storage: [{ 'tavrin-outlook-ready-dismissed': '1' }, { option: true }],
  stack: async ({ mac }, use) => {
    const stack = await BackendStack.start(mac);
    try {
      await use(stack);
    } finally {
      await stack.stop();
    }
  },
  desktop: async ({ stack, context }, use) => {
    const desktop = new DesktopStandIn(stack);
    await desktop.install(context);
    await use(desktop);
  },
  app: async ({ page, context, desktop, storage }, use) => {
    void desktop;
    await seedStorage(context, storage);
    await openBuiltApp(context, page);
    await use(page);
  },
});

export { expect };
