// Texts of the first-run screens, derived from the Outlook status.
import type { OutlookStatus } from '../../api/types';

export interface OutlookWarning {
  title: string;
  text: string;
  /** The read's own error, when it adds something to the text. */
  detail: string | null;
}

export function outlookWarning(status: OutlookStatus): OutlookWarning {
  const notInstalled = status.mode === 'not_installed';
  const title = notInstalled ? 'Outlook not found' : 'Outlook calendar access unavailable';
  const text = notInstalled
    ? 'Install Microsoft Outlook for Mac and add your calendar account, then check again.'
    : status.message;
  const detail = status.error && status.error !== text ? status.error : null;
  return { title, text, detail };
}

/** Automation matters only to classic Outlook (or a client not yet known). */
export function showsAutomationSteps(status: OutlookStatus): boolean {
  return status.installed && status.mode !== 'new_outlook';
}

export function readyFootnote(status: OutlookStatus, listedCalendars: number): string {
  const count = status.calendar_count || listedCalendars;
  return `Connected · ${count} Outlook calendar${count === 1 ? '' : 's'} available`;
}
