// The month grid: five or six weeks, each day listing its first events and a way into its week.
import type { CalendarEvent } from '../../api/types';
import { WEEKDAY_LABELS, sameDay, timeLabel } from './calendarDates';
import { dayListOrder, eventsOfDay, type Placed } from './calendarEvents';
import type { JobPaint } from './jobPaint';

const LISTED_PER_DAY = 3;

interface MonthViewProps {
  days: Date[];
  month: number;
  today: Date;
  events: Placed<CalendarEvent>[];
  paint: JobPaint;
  onSelect: (key: string) => void;
  onOpenWeek: (day: Date) => void;
}

export function MonthView({ days, month, today, events, paint, onSelect, onOpenWeek }: MonthViewProps) {
  return (
    <div className="cal-month">
      {WEEKDAY_LABELS.map((label) => (
        <div key={label} className="cal-month-head">
          {label}
        </div>
      ))}
      {days.map((day) => {
        const dayEvents = eventsOfDay(events, day).sort(dayListOrder);
        const hidden = dayEvents.length - LISTED_PER_DAY;
        const classes = ['cal-month-cell'];
        if (day.getMonth() !== month) classes.push('cal-outside');
        return (
          <div key={day.getTime()} className={classes.join(' ')}>
            <button
              type="button"
              className={sameDay(day, today) ? 'cal-day-number cal-today' : 'cal-day-number'}
              title="Open week"
              onClick={() => onOpenWeek(day)}
            >
              {day.getDate()}
            </button>
            {dayEvents.slice(0, LISTED_PER_DAY).map((placed) => (
              <button
                type="button"
                key={placed.key}
                className="cal-month-entry"
                data-status={placed.event.status}
                style={paint.styleOf(placed.event.pair_id)}
                onClick={() => onSelect(placed.key)}
              >
                <span className="cal-dot" aria-hidden="true" />
                {!placed.multiDay && <span className="cal-entry-time">{timeLabel(placed.start)}</span>}
                <span className="cal-entry-subject">{placed.event.subject}</span>
                {placed.event.status === 'error' && <span className="cal-error-dot" aria-hidden="true" />}
              </button>
            ))}
            {hidden > 0 && (
              <button type="button" className="cal-more" onClick={() => onOpenWeek(day)}>
                +{hidden} more
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}
