// Two weeks from the anchor as a list, one block per day that has events.
import type { CalendarEvent } from '../../api/types';
import { sameDay, shortMonth, shortMonthDay, timeLabel, weekdayLabel } from './calendarDates';
import { dayListOrder, eventsOfDay, type Placed } from './calendarEvents';
import { StatusPill, eventTitle } from './EventBits';
import type { JobPaint } from './jobPaint';

interface AgendaViewProps {
  days: Date[];
  today: Date;
  events: Placed<CalendarEvent>[];
  jobNames: ReadonlyMap<string, string>;
  paint: JobPaint;
  onSelect: (key: string) => void;
}

function agendaTime(placed: Placed<unknown>): string {
  return placed.multiDay ? 'All day' : `${timeLabel(placed.start)} – ${timeLabel(placed.end)}`;
}

export function AgendaView({ days, today, events, jobNames, paint, onSelect }: AgendaViewProps) {
  const shown = days
    .map((day) => ({ day, dayEvents: eventsOfDay(events, day).sort(dayListOrder) }))
    .filter(({ dayEvents }) => dayEvents.length > 0);
  if (shown.length === 0) {
    return <p className="cal-agenda-empty">No events in the next two weeks from {shortMonthDay(days[0])}.</p>;
  }
  return (
    <div className="cal-agenda">
      {shown.map(({ day, dayEvents }) => (
        <section key={day.getTime()} className="cal-agenda-day">
          <div className="cal-agenda-date">
            <div className={sameDay(day, today) ? 'cal-today-text' : undefined}>
              {weekdayLabel(day)} {day.getDate()}
            </div>
            <div className="cal-agenda-month">{sameDay(day, today) ? 'Today' : shortMonth(day)}</div>
          </div>
          <ul className="cal-agenda-list">
            {dayEvents.map((placed) => {
              const { event } = placed;
              const where = [event.location, jobNames.get(event.pair_id)].filter(Boolean).join(' · ');
              return (
                <li key={placed.key}>
                  <button
                    type="button"
                    className="cal-agenda-row"
                    data-status={event.status}
                    style={paint.styleOf(event.pair_id)}
                    onClick={() => onSelect(placed.key)}
                  >
                    <span className="cal-agenda-time">{agendaTime(placed)}</span>
                    <span className="cal-dot" aria-hidden="true" />
                    <span className="cal-agenda-text">
                      <span className="cal-agenda-title">{eventTitle(event)}</span>
                      <span className="cal-agenda-where">{where}</span>
                    </span>
                    <StatusPill status={event.status} />
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      ))}
    </div>
  );
}
