import { describe, expect, it } from 'vitest';
import type { GoogleCalendar, OutlookStatus } from '../api/types';
import { firstRunGate, googleCalendarsById, type FirstRunGate } from './derived';

const readable: OutlookStatus = { mode: 'legacy', installed: true, calendar_accessible: true, calendar_count: 3, message: '' };
const unreadable: OutlookStatus = { ...readable, calendar_accessible: false, message: 'Automation refused' };

describe('firstRunGate', () => {
  it.each([
    ['status not known yet', null, 0, false, 'none'],
    ['Outlook unreadable, no jobs', unreadable, 0, false, 'outlook-setup'],
    ['Outlook unreadable although jobs exist', unreadable, 2, true, 'outlook-setup'],
    ['readable, no jobs, never dismissed', readable, 0, false, 'ready'],
    ['readable, no jobs, dismissed', readable, 0, true, 'none'],
    ['readable with jobs', readable, 1, false, 'none'],
  ] as [string, OutlookStatus | null, number, boolean, FirstRunGate][])('%s: %s', (_, status, jobs, dismissed, gate) => {
    expect(firstRunGate(status, jobs, dismissed)).toBe(gate);
  });
});

it('keeps the last account of a Google calendar two accounts see', () => {
  const calendar = (account: string): GoogleCalendar => ({ id: 'shared', name: 'Team', primary: false, account_id: account, account_email: account });
  expect(googleCalendarsById([calendar('a'), calendar('b')]).get('shared')?.account_id).toBe('b');
});
