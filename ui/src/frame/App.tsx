// The app frame: banners, the first-run gate, the current screen and the windows over it.
import { useEffect, useMemo } from 'react';
import { AccountsScreen } from '../screens/accounts/AccountsScreen';
import { CalendarScreen } from '../screens/calendar/CalendarScreen';
import { JobsScreen } from '../screens/jobs/JobsScreen';
import { ActivityLog } from '../screens/logs/ActivityLog';
import { SettingsScreen } from '../screens/settings/SettingsScreen';
import { UpdateDialog } from '../screens/settings/UpdateDialog';
import { isUpdateDialogShown } from '../screens/settings/updates';
import { OutlookSetupScreen } from '../screens/setup/OutlookSetupScreen';
import { ReadyScreen } from '../screens/setup/ReadyScreen';
import { ErrorBanner, StartBanner } from './Banners';
import { BUSY_RECOVERY } from './busy';
import {
  anyGoogleConnected,
  firstRunGate,
  googleCalendarsById,
  jobCounts,
  outlookCalendarsById,
  selectedJob,
} from './derived';
import type { FrameState } from './state';
import { useAppearance } from './useAppearance';
import { useFrame, type FrameActions, type FrameServices } from './useFrame';

function useDerived(state: FrameState) {
  return useMemo(
    () => ({
      outlookById: outlookCalendarsById(state.outlookCalendars),
      googleById: googleCalendarsById(state.googleCalendars),
      googleConnected: anyGoogleConnected(state.googleAccounts),
      selected: selectedJob(state.jobs, state.selectedJobId),
      counts: jobCounts(state.jobs),
    }),
    [state.outlookCalendars, state.googleCalendars, state.googleAccounts, state.jobs, state.selectedJobId],
  );
}

// While a job card's menu is open, a click anywhere closes it.
function useJobMenuClosing(openJobMenu: string | null, actions: FrameActions) {
  useEffect(() => {
    if (openJobMenu === null) return undefined;
    const close = () => actions.setJobMenu(null);
    window.addEventListener('click', close);
    return () => window.removeEventListener('click', close);
  }, [openJobMenu, actions]);
}

function ScreenLinks({ state, actions }: { state: FrameState; actions: FrameActions }) {
  return (
    <nav className="link-row" aria-label="Screens">
      {state.jobs.length > 0 && (
        <button type="button" className="text-link" onClick={() => actions.navigate('calendar')}>
          Calendar
        </button>
      )}
      <button type="button" className="text-link" onClick={() => actions.navigate('accounts')}>
        Accounts
      </button>
      <button type="button" className="text-link" onClick={() => actions.navigate('settings')}>
        Settings
      </button>
    </nav>
  );
}

export function App({ services }: { services: FrameServices }) {
  const { state, actions } = useFrame(services);
  useAppearance(services.root, state.preferences.theme);
  useJobMenuClosing(state.openJobMenu, actions);
  const derived = useDerived(state);
  // Jobs that cannot be read are not no jobs: the first-run screen would hide why they are missing.
  const gate = firstRunGate(state.outlookStatus, state.jobs.length, state.readyDismissed || state.jobsError !== null);

  const screen = () => {
    if (gate === 'outlook-setup' && state.outlookStatus) {
      return <OutlookSetupScreen status={state.outlookStatus} showWhy={state.showWhy} busy={state.busy} actions={actions} />;
    }
    if (gate === 'ready' && state.outlookStatus) {
      return (
        <ReadyScreen
          status={state.outlookStatus}
          listedCalendars={state.outlookCalendars.length}
          onCreateFirstJob={actions.createFirstJob}
        />
      );
    }
    if (state.starting) return null;
    switch (state.view) {
      case 'calendar':
        return (
          <CalendarScreen
            jobs={state.jobs}
            outlookCalendarsById={derived.outlookById}
            googleCalendarsById={derived.googleById}
            api={services.api}
            checkOutlook={actions.checkOutlook}
            onBack={() => actions.navigate('jobs')}
            onOpenJob={actions.openJob}
            openUrl={actions.openUrl}
          />
        );
      case 'accounts':
      case 'settings-accounts':
        return <AccountsScreen state={state} actions={actions} />;
      case 'settings':
        return <SettingsScreen state={state} actions={actions} />;
      case 'jobs':
      case 'detail': {
        const view = state.view === 'detail' && derived.selected ? 'detail' : 'jobs';
        return (
          <>
            <JobsScreen
              view={view}
              jobs={state.jobs}
              jobsError={state.jobsError}
              selectedJob={derived.selected}
              counts={derived.counts}
              outlookCalendars={state.outlookCalendars}
              googleCalendars={state.googleCalendars}
              outlookCalendarsById={derived.outlookById}
              googleCalendarsById={derived.googleById}
              googleAccounts={state.googleAccounts}
              googleConnected={derived.googleConnected}
              logLines={state.logLines}
              busy={state.busy}
              preferences={state.preferences}
              newJobOpen={state.newJobOpen}
              draft={state.draft}
              openJobMenu={state.openJobMenu}
              actions={actions}
            />
            {view === 'jobs' && <ScreenLinks state={state} actions={actions} />}
          </>
        );
      }
    }
  };

  return (
    <div className="app">
      {state.starting && state.error === null && gate === 'none' && <StartBanner />}
      {/* Also over the setup screen: its own actions fail into this banner. */}
      {state.error !== null && (
        <ErrorBanner
          text={state.error}
          recovering={state.busy === BUSY_RECOVERY}
          onRecover={actions.recoverBackend}
          onDismiss={actions.dismissError}
        />
      )}
      <main>{screen()}</main>
      {state.activityLogOpen && (
        <ActivityLog
          lines={state.logLines}
          logPath={state.logPath}
          onCopyPath={actions.copyLogPath}
          onClose={() => actions.setActivityLogOpen(false)}
        />
      )}
      {isUpdateDialogShown(state.update) && <UpdateDialog update={state.update} actions={actions} />}
    </div>
  );
}
