// The first-run gate on simulated Macs: Outlook missing, Automation refused, and readable.
import { expect, test } from './support/app';
import { lookAtScreen } from './support/looks';

test.describe('Outlook not installed', () => {
  test.use({ mac: { notInstalled: true } });

  test('shows the setup screen without Outlook actions and without the screen links', async ({ app }) => {
    await expect(app.getByRole('heading', { name: 'Outlook not found' })).toBeVisible();
    await expect(app.getByText('Install Microsoft Outlook for Mac and add your calendar account, then check again.')).toBeVisible();
    await expect(app.getByRole('button', { name: 'Open Outlook' })).toHaveCount(0);
    await expect(app.getByRole('button', { name: 'Why is this needed?' })).toHaveCount(0);
    await expect(app.getByRole('navigation', { name: 'Screens' })).toHaveCount(0);
    await lookAtScreen(app, 'setup-not-installed');
  });

  test('shows a failed check on the setup screen, with the recovery', async ({ app, stack }) => {
    await stack.stopBackend();
    await app.getByRole('button', { name: 'Check again' }).click();
    await expect(app.getByRole('alert')).toContainText('Could not reach the Sennaro backend.');
    await expect(app.getByRole('button', { name: 'Restart background service' })).toBeVisible();
    await expect(app.getByRole('button', { name: 'Check again' })).toBeEnabled();
  });
});

test.describe('Automation refused', () => {
  test.use({ mac: { automationDenied: true } });

  test('explains the refusal with the Automation steps, and checks again', async ({ app, stack }) => {
    await expect(app.getByRole('heading', { name: 'Outlook calendar access unavailable' })).toBeVisible();
    await expect(app.getByRole('heading', { name: 'Check calendar access' })).toBeVisible();
    await app.getByRole('button', { name: 'Why is this needed?' }).click();
    await expect(app.getByText('Sennaro reads the calendar data downloaded by Outlook on this Mac.', { exact: false })).toBeVisible();
    await lookAtScreen(app, 'setup-automation-refused');

    await stack.setAutomationDenied(false);
    await app.getByRole('button', { name: 'Check again' }).click();
    await expect(app.getByRole('heading', { name: 'Sync jobs', exact: true })).toBeVisible();
    const links = app.getByRole('navigation', { name: 'Screens' }).getByRole('button');
    await expect(links).toHaveText(['Accounts', 'Settings']);
  });
});

test.describe('Outlook readable, no jobs', () => {
  test.use({ storage: {} });

  test('welcomes once, then goes to the jobs with the new-job dialog asked for', async ({ app }) => {
    await expect(app.getByRole('heading', { name: "You're all set" })).toBeVisible();
    await expect(app.getByText('Connected · 3 Outlook calendars available')).toBeVisible();
    await lookAtScreen(app, 'ready');

    await app.getByRole('button', { name: 'Create your first job' }).click();
    await expect(app.getByRole('heading', { name: 'Sync jobs', exact: true })).toBeVisible();
    expect(await app.evaluate(() => localStorage.getItem('tavrin-outlook-ready-dismissed'))).toBe('1');
    await app.reload();
    await expect(app.getByRole('heading', { name: 'Sync jobs', exact: true })).toBeVisible();
    await expect(app.getByRole('heading', { name: "You're all set" })).toHaveCount(0);
  });
});
