// Changes to classic Outlook on a simulated Mac (its state file, sim/macsim/README.md), as the
// user would make them in Outlook between two runs.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export interface ClassicEvent {
  id: number;
  subject?: string;
  start: string;
  modified?: string;
  is_recurring?: boolean;
  timezone?: string;
}

export interface ClassicCalendar {
  id: number;
  name: string;
  events: ClassicEvent[];
}

interface ClassicState {
  classic_outlook: { calendars: ClassicCalendar[] };
}

/** Applies `change` to the named calendar and answers the calendar's id. */
export function changeClassicCalendar(
  home: string,
  calendarName: string,
  change: (calendar: ClassicCalendar, state: ClassicState) => void,
): number {
  const statePath = join(home, '.macsim', 'state.json');
  const state: ClassicState = JSON.parse(readFileSync(statePath, 'utf8'));
  const calendar = state.classic_outlook.calendars.find((candidate) => candidate.name === calendarName);
  if (!calendar) throw new Error(`The simulated home has no classic calendar named ${calendarName}.`);
  change(calendar, state);
  writeFileSync(statePath, JSON.stringify(state));
  return calendar.id;
}

/** Every event of the calendar gone, as when Outlook shows an emptied calendar. */
export function emptyClassicCalendar(home: string, calendarName: string): void {
  changeClassicCalendar(home, calendarName, (calendar) => {
    calendar.events = [];
  });
}

/** A new subject for the first single event, as an edit in Outlook; answers the old and new one. */
export function renameFirstSingleEvent(home: string, calendarName: string): { before: string; after: string } {
  let renamed = { before: '', after: '' };
  changeClassicCalendar(home, calendarName, (calendar) => {
    const event = calendar.events.find((candidate) => !candidate.is_recurring && candidate.subject);
    if (!event?.subject) throw new Error(`${calendarName} has no single event to rename.`);
    renamed = { before: event.subject, after: `${event.subject} (moved to Friday)` };
    event.subject = renamed.after;
    // Outlook stamps an edit; the job compares this stamp with the one it copied.
    event.modified = new Date().toISOString().slice(0, 19);
  });
  return renamed;
}
