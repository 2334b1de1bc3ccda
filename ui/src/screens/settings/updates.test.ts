import { describe, expect, it } from 'vitest';
import { checkAnswered, checkFailed, checkStarted, downloadStarted, downloadText, IDLE_UPDATE, installFinished, isUpdateDialogShown } from './updates';
import { footerText } from './settingsRules';

const update = { version: '2.3.0', notes: 'Faster syncs.' };

describe('update check', () => {
  it.each([
    ['silent, nothing new', checkAnswered(null, true), 'idle', null],
    ['asked, nothing new', checkAnswered(null, false), 'up-to-date', 'Sennaro is up to date.'],
    ['an update either way', checkAnswered(update, true), 'available', 'Version 2.3.0 is available.'],
    ['silent failure', checkFailed('No network.', true), 'idle', null],
    ['asked failure', checkFailed('No network.', false), 'error', 'No network.'],
    ['asked, while checking', checkStarted(IDLE_UPDATE, false), 'checking', 'Checking for updates…'],
    ['silent, while checking', checkStarted(IDLE_UPDATE, true), 'checking', null],
  ])('%s', (_, state, phase, message) => {
    expect([state.phase, state.message]).toEqual([phase, message]);
  });

  it('shows a failed check by the user in the footer, and no dialog without an update', () => {
    const failed = checkFailed('The update check took too long. Try again later.', false);
    expect(footerText('2.2.0', failed)).toBe('Sennaro 2.2.0 · The update check took too long. Try again later.');
    expect(isUpdateDialogShown(failed)).toBe(false);
    expect(footerText('2.2.0', IDLE_UPDATE)).toBe('Sennaro 2.2.0');
  });
});

it('walks a download from the offer to the restart', () => {
  const offered = checkAnswered(update, false);
  const downloading = downloadStarted(offered);
  expect([downloading.message, downloadText(downloading)]).toEqual(['Downloading version 2.3.0…', '0% downloaded']);
  expect(downloadText({ ...downloading, percent: null })).toBe('Downloading…');
  const ready = installFinished(downloading);
  expect([ready.phase, ready.message, ready.percent, isUpdateDialogShown(ready)]).toEqual(['ready', 'Version 2.3.0 is installed.', 100, true]);
});
