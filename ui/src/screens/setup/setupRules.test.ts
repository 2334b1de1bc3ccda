import { describe, expect, it } from 'vitest';
import type { OutlookStatus } from '../../api/types';
import { outlookWarning, readyFootnote, showsAutomationSteps } from './setupRules';

const status = (changes: Partial<OutlookStatus>): OutlookStatus => ({
  mode: 'legacy', installed: true, calendar_accessible: false, calendar_count: 0, message: 'Outlook did not answer.', ...changes,
});

describe('outlookWarning', () => {
  it.each([
    ['not installed', status({ mode: 'not_installed', installed: false }), { title: 'Outlook not found', text: 'Install Microsoft Outlook for Mac and add your calendar account, then check again.', detail: null }],
    ['unreadable, error adds nothing', status({ error: 'Outlook did not answer.' }), { title: 'Outlook calendar access unavailable', text: 'Outlook did not answer.', detail: null }],
    ['unreadable with its own error', status({ error: 'execution error: Not authorized (-1743)' }), { title: 'Outlook calendar access unavailable', text: 'Outlook did not answer.', detail: 'execution error: Not authorized (-1743)' }],
  ])('%s', (_, input, expected) => {
    expect(outlookWarning(input)).toEqual(expected);
  });
});

it.each([
  [status({ mode: 'legacy' }), true],
  [status({ mode: 'unknown' }), true],
  [status({ mode: 'new_outlook' }), false],
  [status({ mode: 'not_installed', installed: false }), false],
])('Automation steps for %j: %s', (input, shown) => {
  expect(showsAutomationSteps(input)).toBe(shown);
});

it.each([
  [1, 0, 'Connected · 1 Outlook calendar available'],
  [3, 0, 'Connected · 3 Outlook calendars available'],
  [0, 1, 'Connected · 1 Outlook calendar available'],
  [0, 0, 'Connected · 0 Outlook calendars available'],
])('ready footnote with status count %i and %i listed', (count, listed, text) => {
  expect(readyFootnote(status({ calendar_count: count }), listed)).toBe(text);
});
