// The detail panel of one event: what it is, who attends, where its copy stands, and the hide
// and unhide actions with their confirmation.
import { useEffect, useState, type CSSProperties } from 'react';
import { errorText } from '../../api/messages';
import type { CalendarEvent } from '../../api/types';
import { timeStamp, whenLabel } from './calendarDates';
import { googleEventLink, initials, placeEvent, shortEventId, type SyncRoute } from './calendarEvents';
import { StatusPill, eventTitle } from './EventBits';

const LISTED_ATTENDEES = 8;

interface EventDetailProps {
  event: CalendarEvent;
  route: SyncRoute;
  style: CSSProperties;
  onClose: () => void;
  onViewJob: () => void;
  onOpenLink: (url: string) => void;
  onSetHidden: (hidden: boolean) => Promise<void>;
  /** Rewrites the job's copies changed or deleted in Google. */
  onRepair: () => Promise<void>;
}

export function EventDetail({ event, route, style, onClose, onViewJob, onOpenLink, onSetHidden, onRepair }: EventDetailProps) {
  useEffect(() => {
    const closeOnEscape = (key: KeyboardEvent) => key.key === 'Escape' && onClose();
    window.addEventListener('keydown', closeOnEscape);
    return () => window.removeEventListener('keydown', closeOnEscape);
  }, [onClose]);
  const placed = placeEvent(event);
  return (
    <>
      <div className="cal-scrim" onClick={onClose} />
      <aside className="cal-detail" style={style} role="dialog" aria-modal="true" aria-label={event.subject ?? 'Event'}>
        <button type="button" className="cal-detail-close" aria-label="Close" autoFocus onClick={onClose}>
          ✕
        </button>
        <header className="cal-detail-head">
          <StatusPill status={event.status} />
          <h2>{eventTitle(event)}</h2>
          {placed && <p className="cal-detail-when">{whenLabel(placed.start, placed.end, event.all_day)}</p>}
          <div className="cal-tags">
            {eventTags(event).map((tag) => (
              <span key={tag} className="cal-tag">
                {tag}
              </span>
            ))}
          </div>
        </header>
        <EventFacts event={event} />
        <Attendees event={event} />
        <SyncFacts event={event} route={route} />
        <DetailFooter event={event} route={route} onViewJob={onViewJob} onOpenLink={onOpenLink} onSetHidden={onSetHidden} onRepair={onRepair} />
      </aside>
    </>
  );
}

function eventTags(event: CalendarEvent): string[] {
  const tags: string[] = [];
  if (event.is_occurrence) tags.push('↻ Recurring');
  tags.push(event.is_private ? 'Private' : event.free_busy === 'free' ? 'Free' : 'Busy');
  if (event.has_reminder) tags.push(`Reminder ${event.reminder_minutes} min`);
  if (event.cancelled) tags.push('Cancelled');
  return tags;
}

function EventFacts({ event }: { event: CalendarEvent }) {
  if (!event.location && !event.organizer && !event.description) return null;
  return (
    <section className="cal-detail-section">
      {event.location && <Fact sign="⌖" text={event.location} />}
      {event.organizer && <Fact sign="◉" text={`Organizer · ${event.organizer}`} />}
      {event.description && <Fact sign="≡" text={event.description} />}
    </section>
  );
}

function Fact({ sign, text }: { sign: string; text: string }) {
  return (
    <p className="cal-fact">
      <span aria-hidden="true">{sign}</span> {text}
    </p>
  );
}

function Attendees({ event }: { event: CalendarEvent }) {
  if (event.attendees.length === 0) return null;
  const total = event.attendee_count || event.attendees.length;
  return (
    <section className="cal-detail-section">
      <h3>Attendees · {total}</h3>
      <ul className="cal-attendees">
        {event.attendees.slice(0, LISTED_ATTENDEES).map((person, index) => (
          <li key={`${person.email}-${index}`}>
            <span className="cal-initials" aria-hidden="true">
              {initials(person.name ?? '', person.email ?? '')}
            </span>
            <span className="cal-attendee-name" title={person.email ?? undefined}>
              {person.name || person.email}
            </span>
            <span className="cal-attendee-state">{person.status || person.role}</span>
          </li>
        ))}
        {total > LISTED_ATTENDEES && (
          <li>
            <span className="cal-initials">+{total - LISTED_ATTENDEES}</span>
            <span className="cal-attendee-name">more attendees</span>
          </li>
        )}
      </ul>
    </section>
  );
}

function SyncFacts({ event, route }: { event: CalendarEvent; route: SyncRoute }) {
  return (
    <section className="cal-detail-section">
      <h3>Sync</h3>
      <div className="cal-route">
        <div>
          <strong>Outlook</strong>
          <span>{route.outlookText}</span>
        </div>
        <span aria-hidden="true">→</span>
        <div>
          <strong>Google</strong>
          <span>{route.googleText}</span>
        </div>
      </div>
      <dl className="cal-sync-facts">
        <dt>Job</dt>
        <dd>{route.jobName}</dd>
        <dt>Last synced</dt>
        <dd>{timeStamp(event.synced_at)}</dd>
        <dt>Read from Outlook</dt>
        <dd>{timeStamp(event.captured_at)}</dd>
        {event.google_event_id && (
          <>
            <dt>Google event</dt>
            <dd className="cal-mono" title={event.google_event_id}>
              {shortEventId(event.google_event_id)}
            </dd>
          </>
        )}
      </dl>
      {event.status_detail && (
        <p className="cal-note" data-status={event.status}>
          {event.status_detail}
        </p>
      )}
    </section>
  );
}

interface DetailFooterProps {
  event: CalendarEvent;
  route: SyncRoute;
  onViewJob: () => void;
  onOpenLink: (url: string) => void;
  onSetHidden: (hidden: boolean) => Promise<void>;
  onRepair: () => Promise<void>;
}

const DRIFT_STATUSES: ReadonlySet<string> = new Set(['changed_in_google', 'deleted_in_google']);

function DetailFooter({ event, route, onViewJob, onOpenLink, onSetHidden, onRepair }: DetailFooterProps) {
  const [confirming, setConfirming] = useState(false);
  const [working, setWorking] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const link = event.status === 'synced' ? googleEventLink(event.google_event_id, route.googleCalendarId) : null;
  const hasCopy = Boolean(event.google_event_id);

  const act = async (work: () => Promise<void>) => {
    setWorking(true);
    setFailure(null);
    try {
      await work();
    } catch (error) {
      setFailure(errorText(error));
    }
    setWorking(false);
    setConfirming(false);
  };
  const setHidden = (hidden: boolean) => act(() => onSetHidden(hidden));

  return (
    <footer className="cal-detail-footer">
      {failure && (
        <p className="cal-note" data-status="error" role="alert">
          {failure}
        </p>
      )}
      {confirming ? (
        <div className="cal-confirm">
          <p>
            {hasCopy
              ? 'This removes the copy from Google and stops syncing this instance. Outlook is not changed.'
              : 'This instance will not be synced to Google. Outlook is not changed.'}
          </p>
          <div className="cal-detail-actions">
            <button type="button" className="button" disabled={working} onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" className="button button-danger" disabled={working} onClick={() => setHidden(true)}>
              {working ? 'Hiding…' : hasCopy ? 'Remove & hide' : 'Hide'}
            </button>
          </div>
        </div>
      ) : (
        <div className="cal-detail-actions">
          <button type="button" className="button" onClick={onViewJob}>
            View job
          </button>
          {link && (
            <button type="button" className="button" onClick={() => onOpenLink(link)}>
              Open in Google ↗
            </button>
          )}
          {DRIFT_STATUSES.has(event.status) && (
            <button type="button" className="button button-primary" disabled={working} onClick={() => act(onRepair)}>
              {working ? 'Repairing…' : 'Repair'}
            </button>
          )}
          {event.status === 'hidden' && (
            <button type="button" className="button" disabled={working} onClick={() => setHidden(false)}>
              {working ? 'Unhiding…' : 'Unhide'}
            </button>
          )}
          {event.status !== 'hidden' && event.status !== 'skipped' && (
            <button type="button" className="button" onClick={() => setConfirming(true)}>
              Hide from Google
            </button>
          )}
        </div>
      )}
    </footer>
  );
}
