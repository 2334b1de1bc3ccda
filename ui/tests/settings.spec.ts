// Preferences: kept in local storage across reloads, and pushed to the desktop app.
import { expect, test } from './support/app';
import { lookAtScreen } from './support/looks';

test('pushes the preferences at start and on change, and keeps them across a reload', async ({ app, desktop }) => {
  expect(desktop.commands('show_main_window')).toHaveLength(1);
  expect(desktop.commands('autostart_enable')).toHaveLength(1);
  expect(desktop.commands('set_keep_running').map((call) => call.args)).toEqual([{ enabled: true }]);

  await app.getByRole('button', { name: 'Settings' }).click();
  await expect(app.getByRole('heading', { name: 'Settings' })).toBeVisible();
  await lookAtScreen(app, 'settings');

  await app.getByRole('radio', { name: 'Dark' }).check();
  await expect(app.locator('html')).toHaveAttribute('data-theme', 'dark');
  await app.getByRole('switch', { name: 'Hide Dock icon' }).click();
  await app.getByRole('switch', { name: 'Start in the menu bar' }).click();
  await app.getByRole('switch', { name: 'Launch on startup' }).click();
  // The switches reach the app through the bridge, a moment after the click.
  await expect.poll(() => desktop.commands('set_dock_visible').map((call) => call.args)).toEqual([{ visible: true }, { visible: false }]);
  await expect.poll(() => desktop.commands('autostart_disable')).toHaveLength(1);

  await app.reload();
  await expect(app.locator('html')).toHaveAttribute('data-theme', 'dark');
  expect(desktop.commands('hide_main_window')).toHaveLength(1);
  await app.getByRole('button', { name: 'Settings' }).click();
  await expect(app.getByRole('switch', { name: 'Hide Dock icon' })).toHaveAttribute('aria-checked', 'true');
  await expect(app.getByRole('switch', { name: 'Launch on startup' })).toHaveAttribute('aria-checked', 'false');
  await expect(app.getByRole('radio', { name: 'Dark' })).toBeChecked();

  await app.getByRole('radio', { name: 'System' }).check();
  await expect(app.locator('html')).not.toHaveAttribute('data-theme', /.*/);
});

test('sends a test notification even with notifications off, and hides or quits through the app', async ({ app, desktop }) => {
  await app.getByRole('button', { name: 'Settings' }).click();
  await app.getByRole('switch', { name: 'Enable notifications' }).click();
  await app.getByRole('button', { name: 'Send test' }).click();
  await expect.poll(() => desktop.commands('os_notify').map((call) => call.args)).toEqual([
    { title: 'Sennaro', body: 'Notifications are working.' },
  ]);
  await app.getByRole('button', { name: 'Hide window' }).click();
  await app.getByRole('button', { name: 'Quit' }).click();
  await expect.poll(() => desktop.commands('quit_app')).toHaveLength(1);
  expect(desktop.commands('hide_main_window')).toHaveLength(1);
});

test('offers an update found after start, and installs it with progress', async ({ page, desktop, app }) => {
  void app;
  desktop.update = { version: '2.3.0', notes: 'Faster syncs.\nFewer requests.', pub_date: '2026-12-01T00:00:00Z', chunks: [400, 600] };
  await page.reload();
  const dialog = page.getByRole('dialog', { name: 'Update to 2.3.0' });
  await expect(dialog).toContainText('Version 2.3.0 is available.');
  await lookAtScreen(page, 'update-available');
  await dialog.getByRole('button', { name: 'Download and install' }).click();
  const installed = page.getByRole('dialog', { name: 'Update installed' });
  await expect(installed).toContainText('Version 2.3.0 is installed.');
  await installed.getByRole('button', { name: 'Restart now' }).click();
  await expect.poll(() => desktop.commands('restart_app')).toHaveLength(1);
});

test('a check by the user that finds nothing says so in the footer', async ({ app }) => {
  await app.getByRole('button', { name: 'Settings' }).click();
  await app.getByRole('button', { name: 'Check for updates' }).click();
  await expect(app.getByText('Sennaro 2.2.0 · Sennaro is up to date.')).toBeVisible();
});
