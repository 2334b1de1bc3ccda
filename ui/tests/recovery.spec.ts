// A background service left over from an earlier launch: the banner offers the recovery, and the
// recovery replaces the service through the desktop app.
import { createServer, type Server } from 'node:http';
import { once } from 'node:events';
import { expect, test as base } from '@playwright/test';
import { openApp, seedStorage, serveBuiltInterface } from './support/app';
import { BackendStack } from './support/backendStack';
import { DesktopStandIn } from './support/desktopStandIn';
import { lookAtScreen } from './support/looks';

/** A service of an earlier release and launch: its handshake names protocol 3, and it knows another token. */
async function staleService(): Promise<{ server: Server; port: number }> {
  const server = createServer((request, response) => {
    response.setHeader('Access-Control-Allow-Origin', request.headers.origin ?? '*');
    response.setHeader('Access-Control-Allow-Headers', '*');
    response.setHeader('Content-Type', 'application/json');
    if (request.method === 'OPTIONS') return response.end();
    if (request.url === '/health') return response.end(JSON.stringify({ ok: true, protocol_version: 3 }));
    response.statusCode = 401;
    response.end(JSON.stringify({ detail: 'Invalid API token' }));
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { server, port: (server.address() as { port: number }).port };
}

const test = base.extend<{ stack: BackendStack }>({
  stack: async ({}, use) => {
    const stack = await BackendStack.start();
    try {
      await use(stack);
    } finally {
      await stack.stop();
    }
  },
});

test('a stale service answering protocol 3 is replaced through the banner', async ({ page, context, stack }) => {
  const stale = await staleService();
  try {
    const desktop = new DesktopStandIn({ port: stale.port, token: 'old' }, async () => {
      stale.server.close();
      return stack;
    });
    await desktop.install(context);
    await seedStorage(context, { 'tavrin-outlook-ready-dismissed': '1' });
    await serveBuiltInterface(context);
    await openApp(page);

    const banner = page.getByRole('alert');
    await expect(banner).toContainText('A previous Tavrin background service is still running. Restart the background service to continue.');
    await lookAtScreen(page, 'recovery-offer');
    await banner.getByRole('button', { name: 'Restart background service' }).click();
    await expect(page.getByRole('alert')).toHaveCount(0);
    await expect(page.getByRole('heading', { name: 'Sync jobs', exact: true })).toBeVisible();
    expect(desktop.commands('restart_stale_backend')).toHaveLength(1);
  } finally {
    stale.server.close();
  }
});

test('a service of an earlier launch refusing the token is offered the recovery, which can fail', async ({ page, context, stack }) => {
  const desktop = new DesktopStandIn({ port: stack.port, token: 'token-of-an-earlier-launch' });
  await desktop.install(context);
  await serveBuiltInterface(context);
  await openApp(page);

  const banner = page.getByRole('alert');
  await expect(banner).toContainText('Invalid API token');
  await banner.getByRole('button', { name: 'Restart background service' }).click();
  await expect(page.getByRole('alert')).toContainText('The Tavrin background service did not become ready. Try restarting it again.');
  await expect(page.getByRole('button', { name: 'Restart background service' })).toBeEnabled();
});
