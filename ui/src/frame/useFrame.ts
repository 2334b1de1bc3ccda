// The app frame's behaviour: the start sequence, the poll, the full load after each action, and
// every action the screens can ask for. Screens get the state and these actions as props.
import { useEffect, useReducer, useRef } from 'react';
import { ApiError, googleConnect, type Api } from '../api/client';
import type { RenewableConnection } from '../api/connection';
import { errorText } from '../api/messages';
import type { Native } from '../api/native';
import type { JobDraft, JobRecord } from '../api/types';
import { preferenceEffects, type PreferenceEffect } from '../screens/settings/preferenceEffects';
import {
  readPreferences,
  readReadyDismissed,
  writePreferences,
  writeReadyDismissed,
  type PreferenceStorage,
  type Preferences,
} from '../screens/settings/preferences';
import {
  BUSY_ACCOUNTS_REFRESH,
  BUSY_GOOGLE_SIGN_IN,
  BUSY_NEW_JOB,
  BUSY_OUTLOOK_CHECK,
  BUSY_RECOVERY,
  googleDisconnectKey,
  googleResetKey,
} from './busy';
import {
  checkOutlook,
  fullLoad,
  POLL_INTERVAL_MS,
  RECOVERY_READY_BUDGET_MS,
  START_READY_BUDGET_MS,
} from './loading';
import { DEFAULT_JOB_DRAFT, frameReducer, initialFrameState, type FrameState, type View } from './state';
import { useUpdates } from './useUpdates';

export interface FrameServices {
  api: Api;
  native: Native;
  connection: RenewableConnection;
  storage: PreferenceStorage;
  /** The document root whose `data-theme` follows the theme preference. */
  root: HTMLElement;
}

const START_FAILURE_TEXTS: Record<string, string> = {
  'Load failed': 'Sennaro backend is not running. Restart the app.',
};
const SIGN_IN_FAILURE_TEXTS: Record<string, string> = {
  'Load failed': 'Google sign-in failed. Complete sign-in in your browser and try again.',
};

function bannerText(error: unknown, replacements: Record<string, string> = {}): string {
  const text = errorText(error);
  return replacements[text] ?? text;
}

function applyEffect(effect: PreferenceEffect, native: Native, root: HTMLElement): void {
  switch (effect.kind) {
    case 'show-window':
      void (effect.visible ? native.showWindow() : native.hideWindow());
      return;
    case 'launch-at-login':
      void native.setLaunchAtLogin(effect.enabled);
      return;
    case 'keep-running':
      void native.setKeepRunning(effect.enabled);
      return;
    case 'dock-visible':
      void native.setDockVisible(effect.visible);
      return;
    case 'ask-notification-permission':
      void native.notificationPermission();
      return;
    case 'theme':
      if (effect.attribute === null) root.removeAttribute('data-theme');
      else root.setAttribute('data-theme', effect.attribute);
  }
}

export function useFrame(services: FrameServices) {
  const { api, native, connection, storage, root } = services;
  const [state, dispatch] = useReducer(frameReducer, undefined, () =>
    initialFrameState(readPreferences(storage), readReadyDismissed(storage)),
  );
  const current = useRef<FrameState>(state);
  current.current = state;
  const updates = useUpdates(native, state.update, (update) => dispatch({ type: 'update', update }));

  const reload = async () => {
    dispatch({ type: 'error', text: null });
    dispatch({ type: 'loaded', data: await fullLoad(api) });
  };

  /** Runs one user action under its busy key; its failure goes to the error banner. */
  const run = async <T>(
    busyKey: string | null,
    work: () => Promise<T>,
    failureTexts?: Record<string, string>,
  ): Promise<T | null> => {
    if (busyKey !== null) dispatch({ type: 'busy', key: busyKey });
    try {
      return await work();
    } catch (error) {
      dispatch({ type: 'error', text: bannerText(error, failureTexts) });
      return null;
    } finally {
      if (busyKey !== null) dispatch({ type: 'busy', key: null });
    }
  };

  /** One call on a job under its busy key, then a full load: the job's counts changed. */
  const runJob = <T>(jobId: string, call: (jobId: string) => Promise<T>): Promise<T | null> =>
    run(jobId, async () => {
      const answer = await call(jobId);
      await reload();
      return answer;
    });

  useEffect(() => {
    const preferences = current.current.preferences;
    writePreferences(storage, preferences);
    for (const effect of preferenceEffects(null, preferences)) applyEffect(effect, native, root);

    // Whatever answers on the port may not be this release's service: only lists are taken.
    const poll = setInterval(() => {
      api.logs().then((answer) => {
        if (Array.isArray(answer?.logs)) dispatch({ type: 'logs-polled', logLines: answer.logs });
      }, () => {});
      api.listPairs().then(
        (jobs) => {
          if (Array.isArray(jobs)) dispatch({ type: 'jobs-polled', jobs });
        },
        (error) => {
          // The service's own failure to read the jobs; an unreachable service has its banner.
          if (error instanceof ApiError && error.status === 500) dispatch({ type: 'jobs-unreadable', text: error.message });
        },
      );
    }, POLL_INTERVAL_MS);

    let ended = false;
    (async () => {
      try {
        await api.waitForReady(START_READY_BUDGET_MS);
        if (!ended) await reload();
      } catch (error) {
        if (!ended) dispatch({ type: 'error', text: bannerText(error, START_FAILURE_TEXTS) });
      }
      if (ended) return;
      dispatch({ type: 'started' });
      dispatch({ type: 'app-version', version: await native.appVersion() });
      await updates.check(true);
    })();
    return () => {
      ended = true;
      clearInterval(poll);
    };
    // The start runs once per page; the services never change.
  }, []);

  const actions = {
    reload: () => run(null, reload),
    dismissError: () => dispatch({ type: 'error', text: null }),

    recoverBackend: () =>
      run(BUSY_RECOVERY, async () => {
        await native.restartBackend();
        connection.renew();
        await api.waitForReady(RECOVERY_READY_BUDGET_MS);
        await reload();
      }),

    navigate: (view: View) => dispatch({ type: 'navigate', view }),
    openJob: (jobId: string) => dispatch({ type: 'open-job', jobId }),
    setJobMenu: (jobId: string | null) => dispatch({ type: 'job-menu', jobId }),
    setActivityLogOpen: (open: boolean) => dispatch({ type: 'activity-log', open }),
    toggleWhy: () => dispatch({ type: 'toggle-why' }),

    checkOutlook: () =>
      run(BUSY_OUTLOOK_CHECK, async () => {
        const { status, calendars } = await checkOutlook(api);
        dispatch({ type: 'outlook-checked', status, calendars });
      }),
    openOutlook: () => run(null, () => api.outlookOpen()),

    /** Resets the new job to the default and opens its dialog. */
    openNewJob: () => {
      dispatch({ type: 'draft', draft: DEFAULT_JOB_DRAFT });
      dispatch({ type: 'new-job', open: true });
    },
    closeNewJob: () => dispatch({ type: 'new-job', open: false }),
    setDraft: (draft: JobDraft) => dispatch({ type: 'draft', draft }),
    createFirstJob: () => {
      writeReadyDismissed(storage);
      dispatch({ type: 'ready-dismissed' });
      actions.openNewJob();
      dispatch({ type: 'navigate', view: 'jobs' });
    },

    /** Saves a new job from the dialog and opens it. */
    saveNewJob: (draft: JobDraft) =>
      run(BUSY_NEW_JOB, async () => {
        const job = await api.savePair(draft);
        dispatch({ type: 'job-saved', job });
        dispatch({ type: 'new-job', open: false });
        dispatch({ type: 'open-job', jobId: job.id });
        return job;
      }),
    /** Saves a change of an existing job. */
    saveJob: (job: JobDraft & { id: string }) =>
      run(job.id, async () => {
        const saved = await api.savePair(job);
        dispatch({ type: 'job-saved', job: saved });
        return saved;
      }),
    syncJob: (jobId: string) => runJob(jobId, api.syncPair),
    /** "Delete them": a run that deletes the held copies whose events are still gone. */
    applyHeldDeletions: (jobId: string) => runJob(jobId, api.applyHeldDeletions),
    /** Compares the job's copies in Google with what it wrote; the drift shows on the job. */
    verifyJob: (jobId: string) => runJob(jobId, api.verifyPair),
    /** A run that also rewrites the copies changed or deleted in Google. */
    repairJob: (jobId: string) => runJob(jobId, api.repairPair),
    /** Takes the job's last run back, as far as Google still holds what it wrote. */
    undoJob: (jobId: string) => runJob(jobId, api.undoPair),
    /** What the job's next run would do; the caller shows a failure where it asked. */
    previewJob: (jobId: string) => api.previewPair(jobId),
    /** What saving the job as `job` would do to its copies in Google. */
    previewRepoint: (job: JobRecord) => api.previewRepoint(job.id, job),
    /** What the first run of a job not yet saved would do. */
    previewNewJob: (draft: JobDraft) => api.previewNewPair(draft),
    /** "Keep the copies": the held copies stay, and the job stops proposing to delete them. */
    keepHeldCopies: (jobId: string) =>
      run(jobId, async () => {
        const job = await api.keepHeldCopies(jobId);
        dispatch({ type: 'job-saved', job });
        return job;
      }),
    resetJob: (jobId: string) =>
      run(jobId, async () => {
        await api.resetPair(jobId);
        await reload();
      }),
    /**
     * No busy key. A refusal (a sync is running) goes to the error banner and leaves the job
     * selected: a deletion that did not happen must not look as if it had.
     */
    deleteJob: (jobId: string) =>
      run(null, async () => {
        await api.deletePair(jobId);
        dispatch({ type: 'job-deleted', jobId });
        await reload();
      }),

    connectGoogle: () =>
      run(
        BUSY_GOOGLE_SIGN_IN,
        async () => {
          dispatch({ type: 'connection-message', text: null });
          dispatch({ type: 'error', text: null });
          await googleConnect(api);
          await reload();
        },
        SIGN_IN_FAILURE_TEXTS,
      ),
    reconnectGoogle: (accountId: string) =>
      run(googleResetKey(accountId), async () => {
        dispatch({ type: 'error', text: null });
        dispatch({
          type: 'connection-message',
          text: `Sign in as ${accountId} in your browser. Syncing for this account is paused until sign-in finishes.`,
        });
        try {
          const account = await googleConnect(api, accountId);
          dispatch({
            type: 'connection-message',
            text: `${account.email} is reconnected. Your schedules are restored. The first sync for each job will preserve existing events and skip deletions.`,
          });
        } catch (error) {
          dispatch({ type: 'connection-message', text: null });
          throw error;
        }
        await reload();
      }),
    disconnectGoogle: (accountId: string) =>
      run(googleDisconnectKey(accountId), async () => {
        await api.googleDisconnectAccount(accountId);
        await reload();
      }),
    refreshAccounts: () => run(BUSY_ACCOUNTS_REFRESH, reload),

    copyLogPath: () =>
      run(null, async () => {
        const path = current.current.logPath;
        if (path !== null) await navigator.clipboard.writeText(path);
      }),

    updatePreferences: (changes: Partial<Preferences>) => {
      const previous = current.current.preferences;
      const next = { ...previous, ...changes };
      dispatch({ type: 'preferences', preferences: next });
      writePreferences(storage, next);
      for (const effect of preferenceEffects(previous, next)) applyEffect(effect, native, root);
    },
    sendTestNotification: () => native.notify('Sennaro', 'Notifications are working.'),
    notify: (title: string, body: string) => native.notify(title, body),
    hideWindow: () => native.hideWindow(),
    quit: () => native.quit(),
    openUrl: (url: string) => native.openUrl(url),

    checkForUpdates: () => updates.check(false),
    installUpdate: updates.install,
    dismissUpdate: updates.dismiss,
    restartApp: () => run(null, () => native.restartApp()),
  };

  return { state, actions };
}

export type FrameActions = ReturnType<typeof useFrame>['actions'];
