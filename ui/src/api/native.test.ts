import { describe, expect, it } from 'vitest';
import { RECOVERY_ONLY_IN_APP } from './messages';
import { createNative, type DesktopBridge, type PageFacilities } from './native';

/** A bridge answering from a table, recording what it was sent. */
function bridge(answers: Record<string, unknown> = {}) {
  const sent: [string, unknown][] = [];
  const desktop: DesktopBridge = {
    invoke: async (command, args) => {
      sent.push([command, args]);
      const answer = answers[command];
      if (answer instanceof Error) throw answer;
      return answer ?? null;
    },
    listen: () => () => undefined,
  };
  return { desktop, sent };
}

function page(permission: NotificationPermission | null, failing = false) {
  const shown: string[] = [];
  const opened: string[] = [];
  const facilities: PageFacilities = {
    notificationPermission: () => permission,
    showWebNotification: (title) => {
      if (failing) throw new Error('blocked');
      shown.push(title);
    },
    openInNewContext: (url) => opened.push(url),
  };
  return { facilities, shown, opened };
}

describe('notify', () => {
  it.each([
    ['granted to the web view', 'granted', {}, false, 'web'],
    ['undecided, the shell grants it', 'default', { notification_permission_granted: true }, false, 'native'],
    ['denied everywhere', 'denied', { request_notification_permission: 'denied' }, false, 'native'],
    ['granted but posting fails', 'granted', {}, true, 'native'],
  ] as [string, NotificationPermission, Record<string, unknown>, boolean, 'web' | 'native'][])(
    '%s: posts through the %s path',
    async (_, permission, answers, failing, path) => {
      const { desktop, sent } = bridge(answers);
      const web = page(permission, failing);
      await createNative(desktop, web.facilities).notify('Sennaro', 'Notifications are working.');
      const native = sent.filter(([command]) => command === 'os_notify');
      expect(path === 'web' ? web.shown : native).toHaveLength(1);
      if (path === 'native') expect(native[0][1]).toEqual({ title: 'Sennaro', body: 'Notifications are working.' });
    },
  );

  it('does nothing outside the desktop app', async () => {
    const web = page('granted');
    await createNative(null, web.facilities).notify('a', 'b');
    expect(web.shown).toEqual([]);
  });
});

describe('setLaunchAtLogin', () => {
  it.each([
    [true, false, ['autostart_is_enabled', 'autostart_enable']],
    [true, true, ['autostart_is_enabled']],
    [false, true, ['autostart_is_enabled', 'autostart_disable']],
    [false, false, ['autostart_is_enabled']],
  ])('wanted %s while enabled %s', async (wanted, enabled, commands) => {
    const { desktop, sent } = bridge({ autostart_is_enabled: enabled });
    await createNative(desktop, page(null).facilities).setLaunchAtLogin(wanted);
    expect(sent.map(([command]) => command)).toEqual(commands);
  });
});

describe('outside or beside the desktop app', () => {
  it('refuses the recovery outside the desktop app and passes its failure on inside', async () => {
    await expect(createNative(null).restartBackend()).rejects.toThrow(RECOVERY_ONLY_IN_APP);
    const { desktop } = bridge({ restart_stale_backend: new Error('The Tavrin background service did not become ready. Try restarting it again.') });
    await expect(createNative(desktop).restartBackend()).rejects.toThrow('did not become ready');
  });

  it('ignores failures of the window commands', async () => {
    const { desktop } = bridge({ hide_main_window: new Error('no window') });
    await expect(createNative(desktop).hideWindow()).resolves.toBeUndefined();
  });

  it('opens an address the shell refuses in a new browsing context', async () => {
    const { desktop } = bridge({ open_url: new Error('Only web, e-mail and telephone addresses can be opened.') });
    const web = page(null);
    await createNative(desktop, web.facilities).openUrl('https://calendar.google.com/');
    expect(web.opened).toEqual(['https://calendar.google.com/']);
  });

  it.each([
    ['outside the app', null, '2.2.0'],
    ['when asking fails', bridge({ app_version: new Error('x') }).desktop, '2.2.0'],
    ['from the shell', bridge({ app_version: '2.3.1' }).desktop, '2.3.1'],
  ])('application version %s', async (_, desktop, version) => {
    expect(await createNative(desktop).appVersion()).toBe(version);
  });
});
