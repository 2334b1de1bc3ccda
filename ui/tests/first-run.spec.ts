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
});
