// Looking at what a job does before and after it does it, through the interface against a real
// backend on a simulated Mac and the fake Google service: the preview of a first run and of the
// next one, the undo of the last run, and the check of the copies Google holds.
import type { Page } from '@playwright/test';
import { expect, openBuiltApp, seedStorage, test } from './support/app';
import { renameFirstSingleEvent } from './support/classicOutlook';
import { COPIES, createSyncedJob, liveCopies, outlookCalendarId, signIn, storedJobs, type StoredJob } from './support/jobs';
import { lookAtScreen } from './support/looks';

async function chooseFromMenu(page: Page, item: string) {
  await page.getByRole('button', { name: 'Job actions' }).click();
  await page.getByRole('menuitem', { name: item }).click();
}

test('the new-job dialog previews the first run, and the run does what it said', async ({ page, context, stack, desktop }) => {
  void desktop;
  await signIn(stack);
  await seedStorage(context, { 'tavrin-outlook-ready-dismissed': '1' });
  await openBuiltApp(context, page);
  await page.getByRole('button', { name: 'New job' }).click();
  const dialog = page.getByRole('dialog', { name: 'New sync job' });
  await dialog.getByLabel('Outlook calendar').selectOption(String(await outlookCalendarId(stack, 'Calendar')));
  await dialog.getByLabel('Google calendar').selectOption(COPIES);
  const headline = dialog.getByText(/^Will create \d+ events in Outlook copies$/);
  await expect(headline).toBeVisible({ timeout: 30_000 });
  const planned = Number((await headline.textContent())?.match(/\d+/)?.[0]);
  await expect(dialog.getByRole('listitem')).toHaveCount(5);
  await expect(dialog.getByText(`and ${planned - 5} more`)).toBeVisible();
  expect(await liveCopies(stack)).toEqual([]);
  expect(await storedJobs(stack)).toEqual([]);
  await dialog.getByRole('button', { name: 'Create sync job' }).scrollIntoViewIfNeeded();
  await lookAtScreen(page, 'preview-new-job');

  await dialog.getByRole('button', { name: 'Create sync job' }).click();
  await page.getByRole('button', { name: 'Sync now' }).click();
  await expect.poll(async () => (await storedJobs(stack))[0]?.tracked_count, { timeout: 45_000 }).toBe(planned);
  expect(await liveCopies(stack)).toHaveLength(planned);
});

test.describe('a job run once', () => {
  let job: StoredJob;

  test.beforeEach(async ({ page, context, stack, desktop }) => {
    void desktop;
    await signIn(stack);
    job = await createSyncedJob(stack);
    await openBuiltApp(context, page);
  });

  test('"Preview next sync" shows an edit in Outlook before the run, and syncs it on demand', async ({ page, stack }) => {
    const { after } = renameFirstSingleEvent(stack.home, 'Calendar');
    await chooseFromMenu(page, 'Preview next sync');
    const dialog = page.getByRole('dialog', { name: 'Preview next sync' });
    await expect(dialog.getByText('Will update 1 event in Outlook copies')).toBeVisible({ timeout: 30_000 });
    await expect(dialog.getByRole('listitem').filter({ hasText: after })).toContainText('Update');
    expect((await liveCopies(stack)).map((copy) => copy.summary)).not.toContain(after);
    await lookAtScreen(page, 'preview-next-sync');

    await dialog.getByRole('button', { name: 'Sync now' }).click();
    await expect.poll(async () => (await liveCopies(stack)).map((copy) => copy.summary), { timeout: 45_000 }).toContain(after);
  });

  test('"Undo last sync" takes the run back, leaving alone a copy edited in Google since', async ({ page, stack }) => {
    const [edited, ...others] = await liveCopies(stack);
    await stack.googleAdmin('PATCH', `/_sim/calendars/${COPIES}/events/${edited.id}`, { summary: 'Edited in Google' });
    await chooseFromMenu(page, 'Undo last sync');
    await page.getByRole('dialog', { name: 'Please confirm' }).getByRole('button', { name: 'Undo' }).click();

    const answer = page.getByRole('dialog', { name: 'Last sync undone' });
    await expect(answer.getByRole('status')).toHaveText(
      `Took back ${others.length} changes of the last sync; 1 change stays as it is.`,
      { timeout: 45_000 },
    );
    await expect(answer.getByRole('region', { name: 'Changed in Google since, left alone' })).toContainText(`${edited.summary}Changed in Google since that sync.`);
    await lookAtScreen(page, 'undo-result');
    await answer.getByRole('button', { name: 'Done' }).click();
    expect((await liveCopies(stack)).map((copy) => copy.id)).toEqual([edited.id]);
  });

  test('"Check Google copies" finds copies changed and deleted in Google, and "Repair" rewrites them', async ({ page, stack }) => {
    const [changed, deleted] = await liveCopies(stack);
    await stack.googleAdmin('PATCH', `/_sim/calendars/${COPIES}/events/${changed.id}`, { summary: 'Edited in Google' });
    await stack.googleAdmin('DELETE', `/_sim/calendars/${COPIES}/events/${deleted.id}`);
    await chooseFromMenu(page, 'Check Google copies');

    const card = page.getByRole('article');
    await expect(card.getByRole('status')).toHaveText(
      `Checked ${job.tracked_count} copies in Google: 1 changed and 1 deleted since Sennaro wrote them.`,
      { timeout: 30_000 },
    );
    await expect(card.getByText('2 copies changed or deleted in Google')).toBeVisible();
    await lookAtScreen(page, 'google-drift-card');

    await page.getByRole('button', { name: 'Calendar', exact: true }).click();
    for (const status of ['Changed in Google · 1', 'Deleted in Google · 1']) {
      await expect(page.getByRole('button', { name: status })).toBeVisible();
    }
    await page.getByRole('button', { name: 'Deleted in Google · 1' }).click();
    await page.getByRole('tab', { name: 'Agenda' }).click();
    await lookAtScreen(page, 'google-drift-calendar');
    await page.getByRole('button', { name: 'Sync jobs' }).click();

    await card.getByRole('button', { name: 'Repair' }).click();
    await expect(card.getByText('2 copies changed or deleted in Google')).toHaveCount(0, { timeout: 45_000 });
    const copies = await liveCopies(stack);
    expect(copies).toHaveLength(job.tracked_count);
    expect(copies.map((copy) => copy.summary)).toContain(changed.summary);
    expect(copies.map((copy) => copy.summary)).not.toContain('Edited in Google');
  });
});
