// One side of a job's route: the calendar's badge, its name and a line about it.
import type { ReactNode } from 'react';
import { Badge } from '../../components/Marks';

export function CalendarEnd({ kind, name, detail }: { kind: 'outlook' | 'google'; name: string; detail: ReactNode }) {
  return (
    <div className="calendar-end">
      <Badge kind={kind} />
      <div className="calendar-end-text">
        <div className="calendar-end-name">{name}</div>
        <div className="calendar-end-detail">{detail}</div>
      </div>
    </div>
  );
}
