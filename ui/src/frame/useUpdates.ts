// The update check, download and install, driven through the desktop app's updater.
import { useRef } from 'react';
import { errorText } from '../api/messages';
import type { Native } from '../api/native';
import {
  checkAnswered,
  checkFailed,
  checkStarted,
  downloadProgressed,
  downloadStarted,
  IDLE_UPDATE,
  installFailed,
  installFinished,
  type UpdateState,
} from '../screens/settings/updates';

export function useUpdates(native: Native, state: UpdateState, publish: (state: UpdateState) => void) {
  // Progress events arrive between renders: each step builds on the newest state, not a render's.
  const latest = useRef(state);
  latest.current = state;
  const set = (next: UpdateState) => {
    latest.current = next;
    publish(next);
  };

  return {
    async check(silent: boolean) {
      set(checkStarted(latest.current, silent));
      try {
        set(checkAnswered(await native.checkForUpdate(), silent));
      } catch (error) {
        set(checkFailed(errorText(error), silent));
      }
    },
    async install() {
      set(downloadStarted(latest.current));
      try {
        await native.downloadAndInstallUpdate((progress) =>
          set(downloadProgressed(latest.current, progress)),
        );
        set(installFinished(latest.current));
      } catch (error) {
        set(installFailed(latest.current, errorText(error)));
      }
    },
    dismiss() {
      set(IDLE_UPDATE);
    },
  };
}
