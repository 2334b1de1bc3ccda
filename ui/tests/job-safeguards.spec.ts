// What protects a job's Google copies, through the interface against a real backend on a
// simulated Mac and the fake Google service: deletions held when Outlook looks emptied, and an
// account whose sign-in Google revoked.
import type { Page } from '@playwright/test';
import { expect, openBuiltApp, test } from './support/app';
import { SAMPLE_ACCOUNT } from './support/backendStack';
import { emptyClassicCalendar } from './support/classicOutlook';
import { createJob, createSyncedJob, liveCopies, signIn, storedJobs, type StoredJob } from './support/jobs';
import { lookAtScreen } from './support/looks';

async function syncFromCard(page: Page) {
  await page.getByRole('button', { name: 'Job actions' }).click();
  await page.getByRole('menuitem', { name: 'Sync now' }).click();
}

test.describe('an Outlook calendar emptied after a first run', () => {
  let job: StoredJob;

  test.beforeEach(async ({ page, context, stack, desktop }) => {
    void desktop;
    await signIn(stack);
    job = await createSyncedJob(stack);
    expect(job.tracked_count).toBeGreaterThan(5);
    emptyClassicCalendar(stack.home, 'Calendar');
    await openBuiltApp(context, page);
    await syncFromCard(page);
  });

  const heldText = () => `Held ${job.tracked_count} deletions: the Outlook calendar looks emptied.`;

  test('holds every deletion and shows them on the card and in the detail', async ({ page, stack }) => {
    const card = page.getByRole('article');
    await expect(card.getByText(heldText())).toBeVisible({ timeout: 45_000 });
    expect(await liveCopies(stack)).toHaveLength(job.tracked_count);
    await lookAtScreen(page, 'held-deletions-card');

    await card.getByText('Outlook copies').click();
    await expect(page.getByRole('heading', { name: '→ Outlook copies' })).toBeVisible();
    // The activity log names the held deletions too; the alert is the one with its actions.
    await expect(page.locator('.job-alert', { hasText: heldText() }).getByRole('button', { name: 'Delete them' })).toBeVisible();
    await lookAtScreen(page, 'held-deletions-detail');
  });

  test('"Delete them" deletes the held copies and tells what the run did', async ({ page, stack }) => {
    const card = page.getByRole('article');
    await card.getByRole('button', { name: 'Delete them' }).click({ timeout: 45_000 });
    await expect(card.getByRole('status')).toHaveText(`Sync finished: ${job.tracked_count} deleted.`, { timeout: 45_000 });
    await expect(card.getByText(heldText())).toHaveCount(0);
    expect(await liveCopies(stack)).toEqual([]);
    expect((await storedJobs(stack))[0]).toMatchObject({ held_deletions: 0, tracked_count: 0 });
    await lookAtScreen(page, 'held-deletions-deleted');
  });

  test('"Keep the copies" leaves them in Google, and the next run does not hold them again', async ({ page, stack }) => {
    const card = page.getByRole('article');
    await card.getByRole('button', { name: 'Keep the copies' }).click({ timeout: 45_000 });
    await expect(card.getByRole('status')).toContainText('Kept the copies.');
    await expect(card.getByText(heldText())).toHaveCount(0);
    expect((await storedJobs(stack))[0]).toMatchObject({ held_deletions: 0, tracked_count: job.tracked_count });

    const rerun = await stack.api<{ held_deletions: number; deleted: number }>('POST', `/sync-pairs/${job.id}/sync`);
    expect(rerun).toMatchObject({ held_deletions: 0, deleted: 0 });
    expect(await liveCopies(stack)).toHaveLength(job.tracked_count);
  });
});

test('a revoked account is named on its job and reconnected with one click', async ({ page, context, stack, desktop }) => {
  void desktop;
  const email = SAMPLE_ACCOUNT.email;
  await signIn(stack);
  const job = await createJob(stack);
  await stack.googleAdmin('POST', '/_sim/revoke', { email });
  // The first run writes to Google, meets the refused sign-in and marks the account at once.
  await stack.api('POST', `/sync-pairs/${job.id}/sync`).catch(() => undefined);
  await openBuiltApp(context, page);

  const card = page.getByRole('article');
  const alert = card.getByText(`Google no longer accepts the sign-in of ${email}. This job skips its runs until you reconnect.`);
  await expect(alert).toBeVisible();
  await syncFromCard(page);
  await expect(page.getByRole('alert')).toContainText(`Google account ${email} needs to be reconnected`);
  await lookAtScreen(page, 'reconnect-job');
  await page.getByRole('button', { name: 'Dismiss' }).click();

  await page.getByRole('button', { name: 'Accounts', exact: true }).click();
  const account = page.getByRole('listitem').filter({ hasText: email });
  await expect(account.getByText('Reconnect needed')).toBeVisible();
  await expect(account.getByRole('button', { name: 'Reconnect' })).toBeVisible();
  await lookAtScreen(page, 'reconnect-accounts');
  await page.getByRole('button', { name: 'Sync jobs' }).click();

  await stack.googleAdmin('POST', '/_sim/next-sign-in', { email });
  await card.getByRole('button', { name: 'Reconnect' }).click();
  await expect(alert).toHaveCount(0, { timeout: 20_000 });
  const [accountRecord] = await stack.api<{ connected: boolean; needs_reconnect: boolean }[]>('GET', '/google/accounts');
  expect(accountRecord).toMatchObject({ connected: true, needs_reconnect: false });
  await stack.api('POST', `/sync-pairs/${job.id}/sync`);
});
