// The sync jobs screen against a real backend on a simulated Mac and the fake Google service:
// a first job from the dialog, its run and notification, edits that must be stored, the card's
// switch, reset and delete refused while a sync runs, and a job file that cannot be read.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect, openBuiltApp, seedStorage, test } from './support/app';
import type { BackendStack } from './support/backendStack';
import type { DesktopStandIn } from './support/desktopStandIn';
import { COPIES, createSyncedJob, liveCopies, outlookCalendarId, signIn, storedJobs, type StoredJob } from './support/jobs';
import { lookAtScreen } from './support/looks';

/** Creates the first job through the first-run screen and the new-job dialog. */
async function createFirstJob(page: Page, stack: BackendStack, shotName: string) {
  await page.getByRole('button', { name: 'Create your first job' }).click();
  const dialog = page.getByRole('dialog', { name: 'New sync job' });
  const create = dialog.getByRole('button', { name: 'Create sync job' });
  await dialog.getByLabel('Outlook calendar').selectOption(String(await outlookCalendarId(stack, 'Calendar')));
  await expect(create).toBeDisabled();
  await dialog.getByLabel('Google calendar').selectOption(COPIES);
  await expect(dialog.getByText('Google Calendar · ana.lee@example.com')).toBeVisible();
  // A field being retyped holds the job back rather than creating it with the value shown before.
  const daysBack = dialog.getByLabel('days back');
  await daysBack.fill('');
  await expect(create).toBeDisabled();
  await daysBack.fill('7');
  await expect(create).toBeEnabled();
  await lookAtScreen(page, shotName);
  await create.click();
  await expect(page.getByRole('heading', { name: '→ Outlook copies' })).toBeVisible();
}

async function runFromDetail(page: Page) {
  await page.getByRole('button', { name: 'Sync now' }).click();
  await expect(page.getByRole('button', { name: 'Syncing…' })).toHaveCount(0, { timeout: 45_000 });
  await expect(page.getByRole('button', { name: 'Sync now' })).toBeEnabled();
}

function notices(desktop: DesktopStandIn) {
  return desktop.commands('os_notify').map((call) => call.args as { title: string; body: string });
}

for (const client of ['legacy', 'new'] as const) {
  test.describe(`${client === 'new' ? 'New' : 'classic'} Outlook`, () => {
    test.use({ mac: { client } });

    test('a first job is created from the dialog, runs, and tells what it created', async ({ page, context, stack, desktop }) => {
      await signIn(stack);
      await openBuiltApp(context, page);
      await createFirstJob(page, stack, `new-job-dialog-${client}`);
      const cancellationSwitch =
        client === 'new' ? 'Remove confirmed cancellations from Google' : 'Delete from Google when removed in Outlook';
      await expect(page.getByRole('switch', { name: cancellationSwitch })).toBeChecked();

      await runFromDetail(page);
      const [job] = await storedJobs(stack);
      expect(job.tracked_count).toBeGreaterThan(0);
      await expect(page.getByText(`${job.tracked_count} events tracked`)).toBeVisible();
      expect(await liveCopies(stack)).toHaveLength(job.tracked_count);
      const created = notices(desktop).find((notice) => /new events? synced$/.test(notice.title));
      expect(created?.title).toBe(`${job.tracked_count} new events synced`);
      expect(created?.body).toMatch(/ and \d+ more$/);

      // A second run without changes is quiet: "every completed sync" is off by default.
      const before = notices(desktop).length;
      await runFromDetail(page);
      expect(notices(desktop).slice(before).filter((notice) => !notice.title.endsWith('needs attention'))).toEqual([]);
      await lookAtScreen(page, `job-detail-${client}`);
    });
  });
}

test.describe('one job', () => {
  let job: StoredJob;

  test.beforeEach(async ({ page, context, stack, desktop }) => {
    void desktop;
    await signIn(stack);
    job = await createSyncedJob(stack);
    // This user created jobs before: the first-run screen does not come back when the last goes.
    await seedStorage(context, { 'tavrin-outlook-ready-dismissed': '1' });
    await openBuiltApp(context, page);
  });

  test('edits in the detail view are stored once valid; an invalid one is named and never sent', async ({ page, stack }) => {
    await expect(page.getByText('manual')).toBeVisible();
    await page.getByRole('article').click();
    const daysBack = page.getByLabel('days back');
    await daysBack.selectText();
    await daysBack.pressSequentially('14');
    await page.getByLabel('days ahead').fill('45');
    await page.getByLabel('Auto-sync every minutes').fill('12');
    await expect.poll(async () => (await storedJobs(stack))[0]).toMatchObject({ days_back: 14, days_ahead: 45, sync_interval: 12 });

    // An emptied field is a field being retyped: nothing is stored while it is empty.
    await daysBack.fill('');
    await daysBack.blur();
    await expect(page.getByText('Enter whole days from 0 to 3650 (ten years).')).toBeVisible();
    await daysBack.fill('99999');
    await daysBack.blur();
    await expect(page.getByText('Enter whole days from 0 to 3650 (ten years).')).toBeVisible();
    await page.getByLabel('Auto-sync every minutes').fill('-1');
    await expect(page.getByText('Enter whole minutes, 0 or more (0 syncs manually only).')).toBeVisible();
    await lookAtScreen(page, 'job-detail-invalid-fields');
    // A valid edit beside them carries the whole job: the invalid texts were never taken.
    await page.getByLabel('days ahead').fill('46');
    await expect.poll(async () => (await storedJobs(stack))[0]).toMatchObject({ days_back: 14, days_ahead: 46, sync_interval: 12 });

    await page.reload();
    await page.getByRole('article').click();
    await expect(page.getByLabel('days back')).toHaveValue('14');
    await expect(page.getByLabel('days ahead')).toHaveValue('46');
    await expect(page.getByLabel('Auto-sync every minutes')).toHaveValue('12');
  });

  test('the card switch pauses and resumes the job', async ({ page, stack }) => {
    const card = page.getByRole('article');
    const [synced] = await storedJobs(stack);
    await card.getByRole('switch', { name: 'Pause sync job' }).click();
    await expect(card.getByText('Paused', { exact: true })).toBeVisible();
    await expect(card.getByText(`Paused · last ${synced.last_sync}`)).toBeVisible();
    await expect(page.getByRole('heading', { name: 'Sync jobs' })).toBeVisible();
    expect((await storedJobs(stack))[0].enabled).toBe(false);
    await expect(page.getByText('0 active · 1 paused · running quietly in the background')).toBeVisible();

    await card.getByRole('switch', { name: 'Activate sync job' }).click();
    await expect(card.getByText('Active', { exact: true })).toBeVisible();
    expect((await storedJobs(stack))[0].enabled).toBe(true);
    await lookAtScreen(page, 'jobs');
  });

  // A whole count: "0 events" must not match the end of "50 events".
  const trackedText = (count: number) => new RegExp(`\\b${count} events · manual`);

  test('reset and delete are refused while a sync runs, and work once it ends', async ({ page, stack }) => {
    // A run after a reset copies every event again; holding its first Google call keeps it
    // going while the user acts.
    await stack.api('POST', `/sync-pairs/${job.id}/reset`);
    await stack.googleAdmin('POST', '/_sim/faults', { delay_ms: 4000, count: 1 });
    const run = stack.api<{ tracked_count: number }>('POST', `/sync-pairs/${job.id}/sync`);
    await expect
      .poll(async () => ((await stack.googleAdmin('GET', '/_sim/requests')) as { status: number | null }[]).some((r) => r.status === null))
      .toBe(true);

    const actOnCard = async (item: string, confirm: string) => {
      await page.getByRole('button', { name: 'Job actions' }).click();
      await page.getByRole('menuitem', { name: item }).click();
      await page.getByRole('dialog', { name: 'Please confirm' }).getByRole('button', { name: confirm }).click();
    };
    await actOnCard('Reset sync state', 'Reset');
    await expect(page.getByText('A sync is running. Try again when it finishes.')).toBeVisible();
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await actOnCard('Delete job', 'Delete');
    await expect(page.getByText('A sync is running. Try again when it finishes.')).toBeVisible();
    await expect(page.getByRole('article')).toHaveCount(1);
    const { tracked_count: tracked } = await run;
    expect(tracked).toBeGreaterThan(0);
    await expect(page.getByText(trackedText(tracked))).toBeVisible();

    await actOnCard('Reset sync state', 'Reset');
    // The reset's deletions go at the pace of Google's quota: wait for its end, not a count on the way.
    await expect(page.getByText(trackedText(0))).toBeVisible({ timeout: 30_000 });
    expect((await storedJobs(stack))[0].tracked_count).toBe(0);

    await page.getByRole('button', { name: 'Job actions' }).click();
    await page.getByRole('menuitem', { name: 'Delete job' }).click();
    await page.getByRole('button', { name: 'Cancel' }).click();
    expect(await storedJobs(stack)).toHaveLength(1);

    await actOnCard('Delete job', 'Delete');
    await expect(page.getByRole('heading', { name: 'No sync jobs yet' })).toBeVisible();
    expect(await storedJobs(stack)).toEqual([]);
    await lookAtScreen(page, 'jobs-empty');
  });
});

test('a damaged job file is named where the jobs would be, and left as it is', async ({ page, context, stack, desktop }) => {
  void desktop;
  const file = join(stack.folder, 'data/sync_config.json');
  writeFileSync(file, '{"version": 2, "pairs": [');
  await openBuiltApp(context, page);
  await expect(page.getByRole('alert').filter({ hasText: `${file} cannot be used. It breaks off after 25 bytes` })).toBeVisible();
  await lookAtScreen(page, 'jobs-damaged-file');
  expect(readFileSync(file, 'utf8')).toBe('{"version": 2, "pairs": [');
});
