// The accounts screen: the Outlook accounts the backend reads and the Google accounts it writes
// to, with sign-in, reset and disconnect.
import { useState } from 'react';
import type { GoogleAccount } from '../../api/types';
import { BackLink } from '../../components/BackLink';
import { Button } from '../../components/Button';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Badge, Pill } from '../../components/Marks';
import { ScreenHeader } from '../../components/ScreenHeader';
import { StatusLine } from '../../components/StatusLine';
import { accountBeingReset, BUSY_ACCOUNTS_REFRESH, isGoogleBusy } from '../../frame/busy';
import type { FrameState } from '../../frame/state';
import type { FrameActions } from '../../frame/useFrame';
import {
  accountPill,
  DEFAULT_ACCOUNTS_STATUS,
  disconnectQuestion,
  googleAccountDetail,
  outlookAccountRows,
  outlookRowDetail,
} from './accountsRules';

interface AccountsScreenProps {
  state: FrameState;
  actions: FrameActions;
}

function OutlookAccounts({ state }: { state: FrameState }) {
  const rows = outlookAccountRows(state.outlookCalendars, state.jobs);
  return (
    <section aria-labelledby="outlook-accounts-title">
      <h2 className="section-title" id="outlook-accounts-title">
        Outlook accounts
      </h2>
      {rows.length === 0 ? (
        <div className="card empty-card">
          <p className="card-title">No Outlook calendars found</p>
          <p className="card-detail">Open Outlook and grant calendar access to Sennaro.</p>
        </div>
      ) : (
        <ul className="card-list">
          {rows.map((row) => (
            <li className="card card-row" key={row.label}>
              <Badge kind="outlook" />
              <div className="card-row-text">
                <p className="card-title">{row.label}</p>
                <p className="card-detail">{outlookRowDetail(row)}</p>
              </div>
              <Pill tone="good">Connected</Pill>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

interface GoogleAccountCardProps {
  account: GoogleAccount;
  disabled: boolean;
  resetting: boolean;
  onReset(): void;
  onDisconnect(): void;
}

function GoogleAccountCard({ account, disabled, resetting, onReset, onDisconnect }: GoogleAccountCardProps) {
  return (
    <li className="card card-row">
      <Badge kind="google" />
      <div className="card-row-text">
        <p className="card-title">{account.email}</p>
        <p className="card-detail">{googleAccountDetail(account)}</p>
      </div>
      <Pill tone={account.connected ? 'good' : 'warn'}>{accountPill(account)}</Pill>
      <Button look={account.needs_reconnect ? 'primary' : 'secondary'} disabled={disabled} onClick={onReset}>
        {resetting ? 'Waiting for sign-in...' : account.needs_reconnect ? 'Reconnect' : 'Reset connection'}
      </Button>
      <Button
        look="quiet"
        className="icon-button"
        aria-label={`Disconnect ${account.email}`}
        disabled={disabled}
        onClick={onDisconnect}
      >
        ⋯
      </Button>
    </li>
  );
}

export function AccountsScreen({ state, actions }: AccountsScreenProps) {
  const [disconnecting, setDisconnecting] = useState<string | null>(null);
  const refreshing = state.busy === BUSY_ACCOUNTS_REFRESH;
  const disabled = refreshing || isGoogleBusy(state.busy);
  const resetting = accountBeingReset(state.busy);
  const fromSettings = state.view === 'settings-accounts';
  const toDisconnect = state.googleAccounts.find((account) => account.id === disconnecting);

  return (
    <section className="screen">
      <BackLink
        label={fromSettings ? 'Settings' : 'Sync jobs'}
        onBack={() => actions.navigate(fromSettings ? 'settings' : 'jobs')}
      />
      <ScreenHeader
        title="Accounts"
        subtitle="Connect the accounts you sync between. They become selectable when you build a job."
        action={
          <Button disabled={disabled} onClick={actions.refreshAccounts}>
            {refreshing ? 'Refreshing...' : 'Refresh'}
          </Button>
        }
      />
      <StatusLine>{state.connectionMessage ?? DEFAULT_ACCOUNTS_STATUS}</StatusLine>
      <OutlookAccounts state={state} />
      <section aria-labelledby="google-accounts-title">
        <div className="section-head">
          <h2 className="section-title" id="google-accounts-title">
            Google accounts
          </h2>
          <Button icon="+" disabled={disabled} onClick={actions.connectGoogle}>
            Add account
          </Button>
        </div>
        {state.googleAccounts.length === 0 ? (
          <div className="card empty-card">
            <p className="card-title">No Google accounts connected</p>
            <p className="card-detail">Connect Google to choose destination calendars.</p>
            <Button look="primary" disabled={disabled} onClick={actions.connectGoogle}>
              Connect
            </Button>
          </div>
        ) : (
          <ul className="card-list">
            {state.googleAccounts.map((account) => (
              <GoogleAccountCard
                key={account.id}
                account={account}
                disabled={disabled}
                resetting={resetting === account.id}
                onReset={() => actions.reconnectGoogle(account.id)}
                onDisconnect={() => setDisconnecting(account.id)}
              />
            ))}
          </ul>
        )}
      </section>
      {disconnecting !== null && (
        <ConfirmDialog
          question={disconnectQuestion(toDisconnect)}
          confirmLabel="Disconnect"
          onCancel={() => setDisconnecting(null)}
          onConfirm={() => {
            setDisconnecting(null);
            void actions.disconnectGoogle(disconnecting);
          }}
        />
      )}
    </section>
  );
}
