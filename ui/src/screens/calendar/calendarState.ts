// The calendar screen's state and its transitions. The screen keeps what the backend last sent
// and does all navigation here, without further requests.
import { startOfDay, stepAnchor, type CalendarView } from './calendarDates';
import { eventKey, type EventStatus } from './calendarEvents';
import type { CalendarPayload, CalendarRefreshResult, CalendarEvent, JobSummary } from '../../api/types';

export interface CalendarState {
  view: CalendarView;
  anchor: Date;
  events: CalendarEvent[];
  pairs: JobSummary[];
  loading: boolean;
  refreshing: boolean;
  error: string | null;
  refreshErrors: Record<string, string>;
  jobsOff: ReadonlySet<string>;
  statusFilter: EventStatus | null;
  selectedKey: string | null;
  autoRefreshed: boolean;
}

export type CalendarAction =
  | { type: 'loaded'; payload: CalendarPayload }
  | { type: 'load-failed'; error: string }
  | { type: 'refresh-started'; automatic: boolean }
  | { type: 'refreshed'; payload: CalendarRefreshResult }
  | { type: 'refresh-failed'; error: string }
  | { type: 'event-replaced'; event: CalendarEvent }
  | { type: 'job-toggled'; pairId: string }
  | { type: 'status-toggled'; status: EventStatus }
  | { type: 'selected'; key: string | null }
  | { type: 'view-chosen'; view: CalendarView }
  | { type: 'stepped'; direction: 1 | -1 }
  | { type: 'anchored'; day: Date }
  | { type: 'week-opened'; day: Date };

export function initialCalendarState(now: Date): CalendarState {
  return {
    view: 'week',
    anchor: startOfDay(now),
    events: [],
    pairs: [],
    loading: true,
    refreshing: false,
    error: null,
    refreshErrors: {},
    jobsOff: new Set(),
    statusFilter: null,
    selectedKey: null,
    autoRefreshed: false,
  };
}

// An empty cache with jobs usually means the jobs never ran since the cache was cleared: read
// Outlook once by itself, but only once per visit, so an empty calendar does not loop.
export function isAutoRefreshDue(state: CalendarState): boolean {
  return !state.loading && !state.autoRefreshed && state.events.length === 0 && state.pairs.length > 0;
}

function withEvents(state: CalendarState, events: CalendarEvent[]): CalendarState {
  const selectionGone = state.selectedKey !== null && !events.some((event) => eventKey(event) === state.selectedKey);
  return { ...state, events, selectedKey: selectionGone ? null : state.selectedKey };
}

function toggled<Item>(set: ReadonlySet<Item>, item: Item): Set<Item> {
  const next = new Set(set);
  if (!next.delete(item)) next.add(item);
  return next;
}

export function calendarReducer(state: CalendarState, action: CalendarAction): CalendarState {
  switch (action.type) {
    case 'loaded':
      return { ...withEvents(state, action.payload.events), pairs: action.payload.pairs, loading: false };
    case 'load-failed':
      return { ...state, error: action.error, loading: false };
    case 'refresh-started':
      return { ...state, refreshing: true, error: null, autoRefreshed: state.autoRefreshed || action.automatic };
    case 'refreshed':
      return {
        ...withEvents(state, action.payload.events),
        pairs: action.payload.pairs,
        refreshErrors: action.payload.errors ?? {},
        refreshing: false,
      };
    case 'refresh-failed':
      return { ...state, error: action.error, refreshing: false };
    case 'event-replaced': {
      const key = eventKey(action.event);
      return { ...state, events: state.events.map((event) => (eventKey(event) === key ? action.event : event)) };
    }
    case 'job-toggled':
      return { ...state, jobsOff: toggled(state.jobsOff, action.pairId) };
    case 'status-toggled':
      return { ...state, statusFilter: state.statusFilter === action.status ? null : action.status };
    case 'selected':
      return { ...state, selectedKey: action.key };
    case 'view-chosen':
      return { ...state, view: action.view };
    case 'stepped':
      return { ...state, anchor: stepAnchor(state.view, state.anchor, action.direction) };
    case 'anchored':
      return { ...state, anchor: startOfDay(action.day) };
    case 'week-opened':
      return { ...state, view: 'week', anchor: startOfDay(action.day) };
  }
}
