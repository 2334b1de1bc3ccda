// Google accounts through the interface: a real browser sign-in, reconnect and disconnect.
import { expect, test } from './support/app';
import { SAMPLE_ACCOUNT } from './support/backendStack';
import { lookAtScreen } from './support/looks';

const EMAIL = SAMPLE_ACCOUNT.email;

test('connects a Google account through the browser sign-in and lists it', async ({ app, stack }) => {
  await stack.addGoogleAccount();
  await app.getByRole('button', { name: 'Accounts', exact: true }).click();
  await expect(app.getByText('No Google accounts connected')).toBeVisible();
  await expect(app.getByText('ann@example.com')).toBeVisible();
  await lookAtScreen(app, 'accounts-empty');

  await app.getByRole('button', { name: 'Add account' }).click();
  const card = app.getByRole('listitem').filter({ hasText: EMAIL });
  await expect(card.getByText('2 calendars · used by 0 jobs')).toBeVisible({ timeout: 20_000 });
  await expect(card.getByText('Connected')).toBeVisible();
  await expect(app.getByRole('button', { name: 'Add account' })).toBeEnabled();
  await lookAtScreen(app, 'accounts');
});

test.describe('with a connected account used by two jobs', () => {
  test.beforeEach(async ({ stack }) => {
    await stack.addGoogleAccount();
    await stack.connectGoogle(EMAIL);
    for (const name of ['Work', 'Home']) {
      await stack.api('POST', '/sync-pairs', { name, outlook_calendar_id: 1, google_calendar_id: SAMPLE_ACCOUNT.calendars[1].id, google_account_id: EMAIL, sync_interval: 0 });
    }
  });

  test('resets a connection whose token stopped working', async ({ app, stack }) => {
    await stack.googleAdmin('POST', '/_sim/revoke', { email: EMAIL });
    // The backend keeps an account's state for a while; a run that meets the dead token makes it
    // ask Google again.
    const [job] = await stack.api<{ id: string }[]>('GET', '/sync-pairs');
    await stack.api('POST', `/sync-pairs/${job.id}/sync`).catch(() => undefined);
    await app.getByRole('button', { name: 'Accounts', exact: true }).click();
    await app.getByRole('button', { name: 'Refresh' }).click();
    const card = app.getByRole('listitem').filter({ hasText: EMAIL });
    await expect(card.getByText('Google no longer accepts this sign-in · 2 jobs skip their runs until you reconnect')).toBeVisible();
    await expect(card.getByText('Reconnect needed')).toBeVisible();

    await stack.googleAdmin('POST', '/_sim/next-sign-in', { email: EMAIL });
    // A slow code exchange keeps the sign-in running long enough to see the screen while it waits.
    await stack.googleAdmin('POST', '/_sim/faults', { method: 'POST', path_contains: 'token', delay_ms: 2000, count: 1 });
    await card.getByRole('button', { name: 'Reconnect' }).click();
    await expect(card.getByRole('button', { name: 'Waiting for sign-in...' })).toBeDisabled();
    await expect(app.getByRole('button', { name: 'Add account' })).toBeDisabled();
    await expect(app.getByRole('button', { name: 'Refresh' })).toBeDisabled();
    await expect(app.getByRole('status')).toHaveText(
      `Sign in as ${EMAIL} in your browser. Syncing for this account is paused until sign-in finishes.`,
    );
    await expect(app.getByRole('status')).toHaveText(
      `${EMAIL} is reconnected. Your schedules are restored. The first sync for each job will preserve existing events and skip deletions.`,
      { timeout: 20_000 },
    );
    await expect(card.getByText('2 calendars · used by 2 jobs')).toBeVisible();
  });

  test('asks before disconnecting, and cancelling changes nothing', async ({ app, stack }) => {
    await app.getByRole('button', { name: 'Settings' }).click();
    await app.getByRole('button', { name: 'Manage accounts' }).click();
    await expect(app.getByRole('button', { name: 'Settings' })).toBeVisible();

    await app.getByRole('button', { name: `Disconnect ${EMAIL}` }).click();
    const dialog = app.getByRole('dialog');
    await expect(dialog).toContainText(`Disconnect ${EMAIL}? 2 sync job(s) use this account and will need a new Google destination.`);
    await lookAtScreen(app, 'accounts-disconnect');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    expect(await stack.api<unknown[]>('GET', '/google/accounts')).toHaveLength(1);

    await app.getByRole('button', { name: `Disconnect ${EMAIL}` }).click();
    await app.getByRole('dialog').getByRole('button', { name: 'Disconnect' }).click();
    await expect(app.getByText('No Google accounts connected')).toBeVisible();
    expect(await stack.api<unknown[]>('GET', '/google/accounts')).toEqual([]);
  });
});
