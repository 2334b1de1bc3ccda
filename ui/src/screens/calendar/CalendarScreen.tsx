// The calendar screen: loads the backend's view cache once, then shows it as a week, a month or a
// two-week agenda, filtered by job and status, with a detail panel for one event.
import { useCallback, useEffect, useMemo, useReducer, useRef } from 'react';
import { errorText } from '../../api/messages';
import type { CalendarEvent, GoogleCalendar, OutlookCalendar } from '../../api/types';
import { BackLink } from '../../components/BackLink';
import { Button } from '../../components/Button';
import { ScreenHeader } from '../../components/ScreenHeader';
import type { CalendarScreenProps } from '../../frame/screenProps';
import { agendaDays, monthDays, weekDays } from './calendarDates';
import {
  calendarSubtitle,
  eventKey,
  isShown,
  jobColours,
  placeEvent,
  statusCounts,
  syncRoute,
  type EventStatus,
  type Placed,
} from './calendarEvents';
import { calendarReducer, initialCalendarState, isAutoRefreshDue, type CalendarState } from './calendarState';
import { AgendaView } from './AgendaView';
import { CalendarFilters, CalendarToolbar } from './CalendarControls';
import { EventDetail } from './EventDetail';
import { MonthView } from './MonthView';
import { WeekView } from './WeekView';
import { jobPaint } from './jobPaint';
import './calendar.css';

function visiblePlaced(
  events: readonly CalendarEvent[],
  jobsOff: ReadonlySet<string>,
  statusFilter: EventStatus | null,
): Placed<CalendarEvent>[] {
  const placed: Placed<CalendarEvent>[] = [];
  for (const event of events) {
    if (!isShown(event, jobsOff, statusFilter)) continue;
    const one = placeEvent(event);
    if (one) placed.push(one);
  }
  return placed;
}

export function CalendarScreen(props: CalendarScreenProps) {
  const { jobs, api, checkOutlook, outlookCalendarsById, googleCalendarsById } = props;
  const [state, dispatch] = useReducer(calendarReducer, new Date(), initialCalendarState);
  // Answers that arrive after the user left the screen are dropped.
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const refresh = useCallback(async (automatic: boolean) => {
    dispatch({ type: 'refresh-started', automatic });
    try {
      const payload = await api.calendarRefresh();
      if (shown.current) dispatch({ type: 'refreshed', payload });
    } catch (error) {
      if (shown.current) dispatch({ type: 'refresh-failed', error: errorText(error) });
    }
  }, [api]);

  useEffect(() => {
    api.calendarEvents().then(
      (payload) => shown.current && dispatch({ type: 'loaded', payload }),
      (error) => shown.current && dispatch({ type: 'load-failed', error: errorText(error) }),
    );
  }, [api]);

  useEffect(() => {
    if (isAutoRefreshDue(state)) void refresh(true);
  }, [state, refresh]);

  const appJobIds = useMemo(() => jobs.map((job) => job.id), [jobs]);
  const paint = useMemo(() => jobPaint(jobColours(appJobIds, state.pairs)), [appJobIds, state.pairs]);
  const jobNames = useMemo(() => new Map(state.pairs.map((pair) => [pair.id, pair.name])), [state.pairs]);
  const { events, jobsOff, statusFilter } = state;
  const placed = useMemo(() => visiblePlaced(events, jobsOff, statusFilter), [events, jobsOff, statusFilter]);
  const counts = useMemo(() => statusCounts(state.events, state.jobsOff), [state.events, state.jobsOff]);
  const select = useCallback((key: string | null) => dispatch({ type: 'selected', key }), []);
  const closeDetail = useCallback(() => select(null), [select]);
  const today = new Date();

  // The user asked: the calendars' names and the events both come from Outlook as it is now.
  const refreshFromOutlook = () => {
    void checkOutlook();
    void refresh(false);
  };

  const selected = state.selectedKey === null ? undefined : state.events.find((event) => eventKey(event) === state.selectedKey);

  const setHidden = async (event: CalendarEvent, hidden: boolean) => {
    const answer = await api.calendarSetHidden(event.pair_id, event.outlook_id, hidden);
    if (answer.event && shown.current) dispatch({ type: 'event-replaced', event: answer.event });
  };

  // A repair is a run of the whole job: every drifted copy of it is rewritten, not only this one.
  const repair = async (event: CalendarEvent) => {
    await api.repairPair(event.pair_id);
    const payload = await api.calendarEvents();
    if (shown.current) dispatch({ type: 'loaded', payload });
  };

  return (
    <div className="screen cal-screen">
      <BackLink label="Sync jobs" onBack={props.onBack} />
      <ScreenHeader
        title="Calendar"
        subtitle={calendarSubtitle(state.loading, state.events, state.pairs.length)}
        action={
          <Button disabled={state.refreshing} onClick={refreshFromOutlook}>
            {state.refreshing ? 'Reading Outlook…' : 'Refresh from Outlook'}
          </Button>
        }
      />
      {state.error && (
        <div className="cal-banner" role="alert">
          {state.error}
        </div>
      )}
      {Object.entries(state.refreshErrors).map(([pairId, text]) => (
        <div key={pairId} className="cal-banner" role="alert">
          <strong>{jobNames.get(pairId) ?? pairId}</strong>: {text}
        </div>
      ))}
      <CalendarToolbar
        view={state.view}
        anchor={state.anchor}
        onToday={() => dispatch({ type: 'anchored', day: new Date() })}
        onStep={(direction) => dispatch({ type: 'stepped', direction })}
        onView={(view) => dispatch({ type: 'view-chosen', view })}
      />
      <CalendarFilters
        pairs={state.pairs}
        jobsOff={state.jobsOff}
        counts={counts}
        statusFilter={state.statusFilter}
        paint={paint}
        onToggleJob={(pairId) => dispatch({ type: 'job-toggled', pairId })}
        onToggleStatus={(status) => dispatch({ type: 'status-toggled', status })}
      />
      <div className="card cal-panel">
        {state.view === 'week' && (
          <WeekView days={weekDays(state.anchor)} events={placed} selectedKey={state.selectedKey} paint={paint} onSelect={select} />
        )}
        {state.view === 'month' && (
          <MonthView
            days={monthDays(state.anchor)}
            month={state.anchor.getMonth()}
            today={today}
            events={placed}
            paint={paint}
            onSelect={select}
            onOpenWeek={(day) => dispatch({ type: 'week-opened', day })}
          />
        )}
        {state.view === 'agenda' && (
          <AgendaView days={agendaDays(state.anchor)} today={today} events={placed} jobNames={jobNames} paint={paint} onSelect={select} />
        )}
      </div>
      {selected && (
        <EventDetail
          key={state.selectedKey}
          event={selected}
          route={routeOf(selected, state, outlookCalendarsById, googleCalendarsById)}
          style={paint.styleOf(selected.pair_id)}
          onClose={closeDetail}
          onViewJob={() => props.onOpenJob(selected.pair_id)}
          onOpenLink={(url) => void props.openUrl(url)}
          onSetHidden={(hidden) => setHidden(selected, hidden)}
          onRepair={() => repair(selected)}
        />
      )}
    </div>
  );
}

function routeOf(
  event: CalendarEvent,
  state: CalendarState,
  outlookCalendarsById: ReadonlyMap<string, OutlookCalendar>,
  googleCalendarsById: ReadonlyMap<string, GoogleCalendar>,
) {
  const job = state.pairs.find((pair) => pair.id === event.pair_id);
  const outlook = job?.outlook_calendar_id == null ? undefined : outlookCalendarsById.get(String(job.outlook_calendar_id));
  const google = job?.google_calendar_id ? googleCalendarsById.get(job.google_calendar_id) : undefined;
  return syncRoute(event.pair_id, job, outlook, google);
}
