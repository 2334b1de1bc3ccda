// The calendar's toolbar (today, previous, next, range, view switch) and its filter row (one
// chip per job, the status legend with counts).
import type { JobSummary } from '../../api/types';
import { rangeLabel, type CalendarView } from './calendarDates';
import { STATUS_LABELS, STATUS_ORDER, type EventStatus } from './calendarEvents';
import type { JobPaint } from './jobPaint';

const VIEWS: readonly CalendarView[] = ['week', 'month', 'agenda'];

interface ToolbarProps {
  view: CalendarView;
  anchor: Date;
  onToday: () => void;
  onStep: (direction: 1 | -1) => void;
  onView: (view: CalendarView) => void;
}

export function CalendarToolbar({ view, anchor, onToday, onStep, onView }: ToolbarProps) {
  return (
    <div className="cal-toolbar">
      <button type="button" className="button" onClick={onToday}>
        Today
      </button>
      <button type="button" className="button" aria-label="Previous" onClick={() => onStep(-1)}>
        ‹
      </button>
      <button type="button" className="button" aria-label="Next" onClick={() => onStep(1)}>
        ›
      </button>
      <h2 className="cal-range">{rangeLabel(view, anchor)}</h2>
      <div className="cal-view-switch" role="tablist" aria-label="View">
        {VIEWS.map((name) => (
          <button
            type="button"
            role="tab"
            key={name}
            aria-selected={name === view}
            className={name === view ? 'cal-view-tab cal-view-tab-active' : 'cal-view-tab'}
            onClick={() => onView(name)}
          >
            {name[0].toUpperCase() + name.slice(1)}
          </button>
        ))}
      </div>
    </div>
  );
}

interface FiltersProps {
  pairs: JobSummary[];
  jobsOff: ReadonlySet<string>;
  counts: Record<EventStatus, number>;
  statusFilter: EventStatus | null;
  paint: JobPaint;
  onToggleJob: (pairId: string) => void;
  onToggleStatus: (status: EventStatus) => void;
}

export function CalendarFilters({ pairs, jobsOff, counts, statusFilter, paint, onToggleJob, onToggleStatus }: FiltersProps) {
  return (
    <div className="cal-filters">
      <div className="cal-chips">
        {pairs.map((pair) => (
          <button
            type="button"
            key={pair.id}
            className="cal-chip"
            aria-pressed={!jobsOff.has(pair.id)}
            style={paint.styleOf(pair.id)}
            onClick={() => onToggleJob(pair.id)}
          >
            <span className="cal-dot" aria-hidden="true" />
            {pair.name}
          </button>
        ))}
      </div>
      <div className="cal-legend">
        {STATUS_ORDER.map((status) => (
          <button
            type="button"
            key={status}
            className="cal-legend-item"
            aria-pressed={statusFilter === status}
            title={`Show only ${STATUS_LABELS[status].toLowerCase()}`}
            onClick={() => onToggleStatus(status)}
          >
            <span className="cal-swatch" data-status={status} aria-hidden="true" />
            {STATUS_LABELS[status]} · {counts[status]}
          </button>
        ))}
      </div>
    </div>
  );
}
