// What protects a job's Google copies, through the interface against a real backend on a
// simulated Mac and the fake Google service: deletions held when Outlook looks emptied.
import type { Page } from '@playwright/test';
import { expect, openBuiltApp, test } from './support/app';
import { emptyClassicCalendar } from './support/classicOutlook';
import { createSyncedJob, liveCopies, signIn, storedJobs, type StoredJob } from './support/jobs';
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
    await expect(page.getByText(heldText())).toBeVisible();
    await expect(page.getByRole('button', { name: 'Delete them' })).toBeVisible();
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
