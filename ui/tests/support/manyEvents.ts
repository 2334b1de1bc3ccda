// Fills an empty classic Outlook calendar of a simulated home with many plain events, so that a
// test can measure the calendar screen with a large cache read through the real backend.
import { changeClassicCalendar } from './classicOutlook';

const pad = (value: number) => String(value).padStart(2, '0');
const localIso = (when: Date) =>
  `${when.getFullYear()}-${pad(when.getMonth() + 1)}-${pad(when.getDate())}T${pad(when.getHours())}:${pad(when.getMinutes())}:00`;

// Events spread over the days from `firstDay` days before today, several per day and
// overlapping, as a busy shared calendar would be.
export function addClassicEvents(home: string, calendarName: string, count: number, days: number, firstDay = -3): number {
  return changeClassicCalendar(home, calendarName, (calendar, state) => {
    // The home's own events carry the zone the simulated Mac runs in.
    const zone = state.classic_outlook.calendars.flatMap((c) => c.events)[0]?.timezone;
    const today = new Date();
    today.setHours(0, 0, 0, 0);
    calendar.events = Array.from({ length: count }, (_, index) => {
      const start = new Date(today);
      start.setDate(today.getDate() + firstDay + (index % days));
      start.setHours(7 + ((index * 7) % 12), (index % 4) * 15);
      const end = new Date(start.getTime() + (30 + (index % 3) * 30) * 60000);
      return {
        id: 900000 + index,
        uid: `LOAD-${index}`,
        subject: `Load event ${index}`,
        location: index % 5 === 0 ? `Room ${index % 9}` : '',
        start: localIso(start),
        end: localIso(end),
        all_day: false,
        attendees: [],
        category: '',
        free_busy: 'busy',
        has_reminder: false,
        icalendar_readable: true,
        is_occurrence: false,
        is_private: false,
        is_recurring: false,
        modified: '2026-01-01T09:00:00',
        timezone: zone,
      };
    });
  });
}
