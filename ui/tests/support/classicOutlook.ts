// Changes to classic Outlook on a simulated Mac (its state file, sim/macsim/README.md), as the
// user would make them in Outlook between two runs.
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export interface ClassicCalendar {
  id: number;
  name: string;
  events: { timezone?: string }[];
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
