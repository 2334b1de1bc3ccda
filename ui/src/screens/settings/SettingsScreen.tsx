// The settings screen: appearance, the desktop app's behaviour, notifications and updates.
import { Button } from '../../components/Button';
import { BackLink } from '../../components/BackLink';
import { ChoiceGroup } from '../../components/ChoiceGroup';
import { ScreenHeader } from '../../components/ScreenHeader';
import { Switch } from '../../components/Switch';
import type { FrameState } from '../../frame/state';
import type { FrameActions } from '../../frame/useFrame';
import type { Theme } from './preferences';
import { APP_SWITCHES, footerText, NOTIFICATION_SWITCHES, type SwitchSetting } from './settingsRules';
import { isUpdateBusy } from './updates';

interface SettingsScreenProps {
  state: FrameState;
  actions: FrameActions;
}

const THEMES: { value: Theme; label: string }[] = [
  { value: 'light', label: 'Light' },
  { value: 'dark', label: 'Dark' },
  { value: 'system', label: 'System' },
];

function ActionRow({ title, description, children }: { title: string; description: string; children: React.ReactNode }) {
  return (
    <div className="setting-row">
      <div className="setting-text">
        <h3 className="setting-title">{title}</h3>
        <p className="setting-description">{description}</p>
      </div>
      {children}
    </div>
  );
}

function SwitchCard({ title, switches, state, actions }: { title: string; switches: SwitchSetting[] } & SettingsScreenProps) {
  return (
    <section className="card" aria-label={title}>
      {switches.map((setting) => (
        <Switch
          key={setting.preference}
          title={setting.title}
          description={setting.description}
          checked={state.preferences[setting.preference]}
          onChange={(checked) => actions.updatePreferences({ [setting.preference]: checked })}
        />
      ))}
    </section>
  );
}

export function SettingsScreen({ state, actions }: SettingsScreenProps) {
  const checking = state.update.phase === 'checking';
  return (
    <section className="screen">
      <BackLink label="Sync jobs" onBack={() => actions.navigate('jobs')} />
      <ScreenHeader title="Settings" subtitle="Preferences for Mirolet." />
      <section className="card" aria-label="Accounts">
        <ActionRow title="Accounts" description="View Outlook and Google accounts, or safely reset a Google connection.">
          <Button onClick={() => actions.navigate('settings-accounts')}>Manage accounts</Button>
        </ActionRow>
      </section>
      <section aria-labelledby="appearance-title">
        <h2 className="section-title" id="appearance-title">
          Appearance
        </h2>
        <div className="card">
          <ActionRow title="Theme" description="Match macOS or pick one.">
          <ChoiceGroup
            label="Theme"
            value={state.preferences.theme}
            choices={THEMES}
              onChange={(theme) => actions.updatePreferences({ theme })}
            />
          </ActionRow>
        </div>
      </section>
      <SwitchCard title="App behaviour" switches={APP_SWITCHES} state={state} actions={actions} />
      <SwitchCard title="Notifications" switches={NOTIFICATION_SWITCHES} state={state} actions={actions} />
      <section className="card" aria-label="Window and app">
        <ActionRow title="Test notification" description="Send a sample notification right now.">
          <Button onClick={actions.sendTestNotification}>Send test</Button>
        </ActionRow>
        <ActionRow title="Hide to menu bar" description="Close the window but keep syncing.">
          <Button onClick={actions.hideWindow}>Hide window</Button>
        </ActionRow>
        <ActionRow title="Quit Sennaro" description="Stop syncing and close the app completely.">
          <Button look="danger" onClick={actions.quit}>
            Quit
          </Button>
        </ActionRow>
      </section>
      <footer className="settings-footer">
        <span role="status">{footerText(state.appVersion, state.update)}</span>
        <button
          type="button"
          className="text-link"
          disabled={isUpdateBusy(state.update)}
          onClick={actions.checkForUpdates}
        >
          {checking ? 'Checking…' : 'Check for updates'}
        </button>
      </footer>
    </section>
  );
}
