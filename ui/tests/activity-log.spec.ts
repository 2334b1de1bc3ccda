// The activity log window: the backend's lines as they come, and the log file's path.
import { expect, test } from './support/app';
import { lookAtScreen } from './support/looks';

test('shows the backend log lines, copies the log path and closes', async ({ app, context, stack }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  // The log opens from a job's detail view; the polled job list brings the job.
  await stack.api('POST', '/sync-pairs', { id: 'pair_00000000aa', name: 'Polled job', sync_interval: 0 });
  await app.getByRole('article').click();
  await app.getByRole('button', { name: 'View full log' }).click();
  const log = app.getByRole('dialog', { name: 'Activity log' });
  await expect(log.getByRole('log')).toContainText('Background sync scheduler started');

  // A line written after the window opened arrives with the next poll.
  await stack.api('POST', '/sync-pairs', { id: 'pair_00000000bb', name: 'Second job', sync_interval: 0 });
  await expect(log.getByRole('log')).toContainText('Saved sync pair pair_00000000bb', { timeout: 10_000 });
  await lookAtScreen(app, 'activity-log');

  const path = (await stack.api<{ path: string }>('GET', '/logs/path')).path;
  await expect(log).toContainText(`Log file: ${path}`);
  await log.getByRole('button', { name: 'Copy log path' }).click();
  await expect.poll(() => app.evaluate(() => navigator.clipboard.readText())).toBe(path);

  await app.keyboard.press('Escape');
  await expect(log).toHaveCount(0);
  await expect(app.getByRole('button', { name: 'View full log' })).toBeFocused();
  // The polled job list brought the jobs, and with them the way to the calendar.
  await app.getByRole('button', { name: 'Sync jobs' }).click();
  await expect(app.getByRole('navigation', { name: 'Screens' }).getByRole('button')).toHaveText(['Calendar', 'Accounts', 'Settings']);
});
