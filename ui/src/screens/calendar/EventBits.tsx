// Small pieces that every calendar view shows the same way: an event's title and status pill.
import { STATUS_LABELS, type EventStatus } from './calendarEvents';

export function eventTitle(event: { subject: string | null; is_private: boolean }): string {
  return `${event.is_private ? '🔒 ' : ''}${event.subject ?? ''}`;
}

export function StatusPill({ status }: { status: EventStatus }) {
  return (
    <span className="cal-pill" data-status={status}>
      {STATUS_LABELS[status] ?? status}
    </span>
  );
}
