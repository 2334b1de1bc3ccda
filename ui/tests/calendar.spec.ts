// The calendar screen against a real backend on a simulated Mac and the fake Google service:
// the copies of a run with their statuses, hiding and unhiding one event, the filters, the link
// to Google, and the time it takes to show and browse 2000 cached events.
import type { Page } from '@playwright/test';
import { expect, openBuiltApp, test } from './support/app';
import { SAMPLE_ACCOUNT, type BackendStack } from './support/backendStack';
import { lookAtScreen } from './support/looks';
import { addClassicEvents } from './support/manyEvents';

const COPIES = 'outlook-copies@group.calendar.example';

interface CachedEvent {
  subject: string;
  status: string;
  google_event_id: string | null;
}

async function makeJob(stack: BackendStack, outlookName: string, runIt: boolean, window = { days_back: 7, days_ahead: 30 }) {
  await stack.addGoogleAccount();
  await stack.connectGoogle(SAMPLE_ACCOUNT.email);
  const calendars = await stack.api<{ id: number; name: string }[]>('GET', '/outlook/calendars');
  const outlookId = calendars.find((calendar) => calendar.name === outlookName)!.id;
  const job = await stack.api<{ id: string }>('POST', '/sync-pairs', {
    name: 'Work',
    outlook_calendar_id: outlookId,
    google_calendar_id: COPIES,
    sync_interval: 0,
    ...window,
  });
  if (runIt) await stack.api('POST', `/sync-pairs/${job.id}/sync`);
  return job.id;
}

async function cachedEvents(stack: BackendStack) {
  return (await stack.api<{ events: CachedEvent[] }>('GET', '/calendar/events')).events;
}

async function openCalendar(page: Page) {
  await page.getByRole('button', { name: 'Calendar', exact: true }).click();
  await expect(page.getByRole('heading', { name: 'Calendar', exact: true })).toBeVisible();
}

for (const client of ['legacy', 'new'] as const) {
  test.describe(`${client === 'new' ? 'New' : 'classic'} Outlook`, () => {
    test.use({ mac: { client } });

    test('shows the copies of a run with their statuses, and hides and unhides one', async ({ page, context, stack, desktop }) => {
      await makeJob(stack, 'Calendar', true);
      const events = await cachedEvents(stack);
      const kickoff = events.find((event) => event.subject === 'Project kickoff')!;
      expect(kickoff.status).toBe('synced');
      await openBuiltApp(context, page);
      await openCalendar(page);
      await expect(page.getByText(new RegExp(`^${events.length} events across 1 job · from Outlook `))).toBeVisible();
      const synced = events.filter((event) => event.status === 'synced').length;
      await expect(page.getByRole('button', { name: `Synced · ${synced}` })).toBeVisible();
      await lookAtScreen(page, `calendar-week-${client}`);

      await page.getByRole('tab', { name: 'Agenda' }).click();
      const row = page.locator('.cal-agenda-row', { hasText: 'Project kickoff' });
      await expect(row.getByText('Synced', { exact: true })).toBeVisible();
      await row.click();
      const panel = page.getByRole('dialog', { name: 'Project kickoff' });
      await panel.getByRole('button', { name: 'Open in Google ↗' }).click();
      await expect.poll(() => desktop.commands('open_url').map((call) => call.args.url)).toEqual([
        expect.stringMatching(/^https:\/\/calendar\.google\.com\/calendar\/event\?eid=[A-Za-z0-9+/%]+$/),
      ]);
      await panel.getByRole('button', { name: 'Hide from Google' }).click();
      await expect(panel.getByText('This removes the copy from Google and stops syncing this instance. Outlook is not changed.')).toBeVisible();
      await lookAtScreen(page, `calendar-panel-${client}`);
      await panel.getByRole('button', { name: 'Remove & hide' }).click();
      await expect(panel.getByText('Hidden', { exact: true })).toBeVisible();
      await expect(panel.getByText('Hidden by you. Not synced to Google; still in Outlook.')).toBeVisible();
      await expect(row.getByText('Hidden', { exact: true })).toBeVisible();
      const copies = (await stack.googleAdmin('GET', `/_sim/calendars/${COPIES}/events`)) as { id: string; status: string }[];
      expect(copies.find((copy) => copy.id === kickoff.google_event_id)?.status).toBe('cancelled');

      await panel.getByRole('button', { name: 'Unhide' }).click();
      await expect(panel.getByText('Update pending', { exact: true })).toBeVisible();
      await expect(panel.getByRole('button', { name: 'Hide from Google' })).toBeVisible();
      await page.keyboard.press('Escape');
      await expect(panel).toHaveCount(0);
      expect((await cachedEvents(stack)).find((event) => event.subject === 'Project kickoff')?.status).toBe('pending');

      // Only New Outlook's sample cancels a single event; a cancelled event is not offered for hiding.
      if (client === 'new') {
        await page.locator('.cal-agenda-row', { hasText: 'Canceled: Vendor call' }).click();
        const skipped = page.getByRole('dialog', { name: 'Canceled: Vendor call' });
        await expect(skipped.getByText('Cancelled in Outlook')).toBeVisible();
        await expect(skipped.getByRole('button', { name: 'Hide from Google' })).toHaveCount(0);
        await expect(skipped.getByRole('button', { name: 'Open in Google ↗' })).toHaveCount(0);
      }
    });
  });
}

test('job chips and the status legend narrow the views but not the counts', async ({ page, context, stack, desktop }) => {
  void desktop;
  await makeJob(stack, 'Calendar', true);
  const total = (await cachedEvents(stack)).length;
  await openBuiltApp(context, page);
  await openCalendar(page);
  await page.getByRole('tab', { name: 'Agenda' }).click();
  const rows = page.locator('.cal-agenda-row');
  await expect(rows.first()).toBeVisible();

  await page.getByRole('button', { name: 'Sync error · 0' }).click();
  await expect(page.getByText(/^No events in the next two weeks from /)).toBeVisible();
  await page.getByRole('button', { name: 'Sync error · 0' }).click();
  await expect(rows.first()).toBeVisible();

  const chip = page.getByRole('button', { name: 'Work', exact: true });
  await chip.click();
  await expect(chip).toHaveAttribute('aria-pressed', 'false');
  await expect(rows).toHaveCount(0);
  await expect(page.getByRole('button', { name: /^Synced · 0$/ })).toBeVisible();
  await expect(page.getByText(new RegExp(`^${total} events across 1 job`))).toBeVisible();
  await chip.click();
  await expect(rows.first()).toBeVisible();

  await page.getByRole('button', { name: 'Refresh from Outlook' }).click();
  await expect(page.getByRole('button', { name: 'Refresh from Outlook' })).toBeEnabled();
  await expect(page.getByRole('alert')).toHaveCount(0);
});

test('2000 cached events open and browse without lag', async ({ page, context, stack, desktop }) => {
  void desktop;
  test.setTimeout(120_000);
  // A busy shared calendar: about twenty events a day over three months.
  addClassicEvents(stack.home, 'Holidays', 2000, 91, -21);
  await makeJob(stack, 'Holidays', false, { days_back: 30, days_ahead: 75 });
  await openBuiltApp(context, page);

  // The cache is empty and a job exists: opening the screen reads Outlook by itself, once.
  await openCalendar(page);
  await expect(page.getByText(/^2000 events across 1 job/)).toBeVisible({ timeout: 60_000 });
  await page.getByRole('button', { name: 'Sync jobs' }).click();

  const timings: Record<string, number> = {};
  const opened = Date.now();
  await openCalendar(page);
  await expect(page.getByText(/^2000 events across 1 job/)).toBeVisible();
  await expect(page.locator('.cal-timed-block').first()).toBeVisible();
  timings['open with 2000 events'] = Date.now() - opened;

  // From the click to the end of the next frame: React renders a click's update before that
  // frame, which then does the style and layout of what changed.
  const clickToFrame = (name: string) =>
    page.evaluate(async (label) => {
      const target = [...document.querySelectorAll<HTMLElement>('button')].find(
        (button) => button.textContent === label || button.getAttribute('aria-label') === label,
      );
      if (!target) throw new Error(`no button ${label}`);
      const start = performance.now();
      target.click();
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      return performance.now() - start;
    }, name);
  const steps = [
    ['month', 'Month'],
    ['next month', 'Next'],
    ['previous month', 'Previous'],
    ['agenda', 'Agenda'],
    ['next two weeks', 'Next'],
    ['week', 'Week'],
    ['today', 'Today'],
    ['next week', 'Next'],
  ] as const;
  // The best of two rounds: other work on a shared machine only ever adds time.
  for (let round = 0; round < 2; round += 1) {
    for (const [step, label] of steps) {
      const ms = await clickToFrame(label);
      timings[step] = Math.min(timings[step] ?? Infinity, ms);
    }
  }
  console.log(
    `Calendar with 2000 events (ms): ${Object.entries(timings)
      .map(([step, ms]) => `${step} ${Math.round(ms)}`)
      .join(', ')}`,
  );
  await expect(page.getByText(/^2000 events across 1 job/)).toBeVisible();
  // A frame is 16 ms; a user notices lag from about a tenth of a second. The bound leaves room
  // for a slow shared test machine while still failing on work that grows with every event.
  for (const [step, ms] of Object.entries(timings)) {
    if (step !== 'open with 2000 events') expect(ms, step).toBeLessThan(400);
  }
  await page.getByRole('tab', { name: 'Month' }).click();
  await lookAtScreen(page, 'calendar-month-2000');
});
