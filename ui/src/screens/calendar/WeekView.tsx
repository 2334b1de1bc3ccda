// The week grid: an all-day row for multi-day events and 24 hours of timed events laid out side
// by side where they overlap.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import type { CalendarEvent } from '../../api/types';
import { sameDay, timeLabel, weekdayLabel } from './calendarDates';
import { eventsOfDay, type Placed } from './calendarEvents';
import { overlapLayout } from './overlapLayout';
import { eventTitle } from './EventBits';
import type { JobPaint } from './jobPaint';

const HOUR_PX = 44;
const INITIAL_SCROLL_HOURS = 7.5;
const MIN_BLOCK_PX = 20;
const DETAIL_LINE_ABOVE_PX = 34;
const CLOCK_TICK_MS = 60000;

type PlacedEvent = Placed<CalendarEvent>;

interface WeekViewProps {
  days: Date[];
  events: PlacedEvent[];
  selectedKey: string | null;
  paint: JobPaint;
  onSelect: (key: string) => void;
}

function hoursOf(when: Date): number {
  return when.getHours() + when.getMinutes() / 60;
}

function useClock(): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = window.setInterval(() => setNow(new Date()), CLOCK_TICK_MS);
    return () => window.clearInterval(timer);
  }, []);
  return now;
}

export function WeekView({ days, events, selectedKey, paint, onSelect }: WeekViewProps) {
  const now = useClock();
  const scroller = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = INITIAL_SCROLL_HOURS * HOUR_PX;
  }, []);
  const multiDay = useMemo(() => events.filter((placed) => placed.multiDay), [events]);
  const timed = useMemo(() => events.filter((placed) => !placed.multiDay), [events]);
  const allDayByDay = days.map((day) => eventsOfDay(multiDay, day));

  return (
    <div className="cal-week">
      <div className="cal-week-row cal-week-head">
        <div />
        {days.map((day) => (
          <div key={day.getTime()} className="cal-week-day-head">
            <span>{weekdayLabel(day)}</span>
            <span className={sameDay(day, now) ? 'cal-day-number cal-today' : 'cal-day-number'}>{day.getDate()}</span>
          </div>
        ))}
      </div>
      {allDayByDay.some((list) => list.length > 0) && (
        <div className="cal-week-row cal-all-day-row">
          <div className="cal-hour-label">all-day</div>
          {allDayByDay.map((list, index) => (
            <div key={days[index].getTime()} className="cal-all-day-cell">
              {list.map((placed) => (
                <button
                  type="button"
                  key={placed.key}
                  className="cal-block cal-all-day-block"
                  data-status={placed.event.status}
                  data-selected={placed.key === selectedKey || undefined}
                  style={paint.styleOf(placed.event.pair_id)}
                  title={placed.event.subject ?? ''}
                  onClick={() => onSelect(placed.key)}
                >
                  {eventTitle(placed.event)}
                </button>
              ))}
            </div>
          ))}
        </div>
      )}
      <div className="cal-week-scroll" ref={scroller}>
        <div className="cal-week-row cal-week-grid">
          <div className="cal-hour-column">
            {Array.from({ length: 24 }, (_, hour) => (
              <div key={hour} className="cal-hour-label" style={{ top: hour * HOUR_PX }}>
                {hour === 0 ? '' : timeLabel(new Date(2000, 0, 1, hour))}
              </div>
            ))}
          </div>
          {days.map((day) => (
            <DayColumn
              key={day.getTime()}
              events={eventsOfDay(timed, day)}
              now={sameDay(day, now) ? now : null}
              selectedKey={selectedKey}
              paint={paint}
              onSelect={onSelect}
            />
          ))}
        </div>
      </div>
    </div>
  );
}

interface DayColumnProps {
  events: PlacedEvent[];
  now: Date | null;
  selectedKey: string | null;
  paint: JobPaint;
  onSelect: (key: string) => void;
}

function DayColumn({ events, now, selectedKey, paint, onSelect }: DayColumnProps) {
  const placements = overlapLayout(
    events.map((placed) => ({ placed, start: hoursOf(placed.start), end: hoursOf(placed.end) || 24 })),
  );
  return (
    <div className={now ? 'cal-day-column cal-today-column' : 'cal-day-column'}>
      {Array.from({ length: 24 }, (_, hour) => (
        <div key={hour} className="cal-hour-line" style={{ top: hour * HOUR_PX }} />
      ))}
      {placements.map(({ item, column, columns }) => {
        const height = Math.max(MIN_BLOCK_PX, (item.end - item.start) * HOUR_PX - 2);
        const share = 100 / columns;
        const style: CSSProperties = {
          ...paint.styleOf(item.placed.event.pair_id),
          top: item.start * HOUR_PX + 1,
          height,
          left: `calc(${column * share}% + 2px)`,
          width: `calc(${share}% - 4px)`,
        };
        return (
          <TimedBlock
            key={item.placed.key}
            placed={item.placed}
            style={style}
            detailed={height > DETAIL_LINE_ABOVE_PX}
            selected={item.placed.key === selectedKey}
            onSelect={onSelect}
          />
        );
      })}
      {now && <div className="cal-now-line" style={{ top: hoursOf(now) * HOUR_PX }} />}
    </div>
  );
}

interface TimedBlockProps {
  placed: PlacedEvent;
  style: CSSProperties;
  detailed: boolean;
  selected: boolean;
  onSelect: (key: string) => void;
}

function TimedBlock({ placed, style, detailed, selected, onSelect }: TimedBlockProps) {
  const { event, start, end } = placed;
  return (
    <button
      type="button"
      className="cal-block cal-timed-block"
      data-status={event.status}
      data-selected={selected || undefined}
      style={style}
      title={`${event.subject ?? ''} · ${timeLabel(start)} – ${timeLabel(end)}`}
      onClick={() => onSelect(placed.key)}
    >
      {event.status === 'error' && <span className="cal-error-dot" aria-hidden="true" />}
      <span className="cal-block-title">{eventTitle(event)}</span>
      {detailed && (
        <span className="cal-block-detail">
          {timeLabel(start)}
          {event.location ? ` · ${event.location}` : ''}
        </span>
      )}
    </button>
  );
}
