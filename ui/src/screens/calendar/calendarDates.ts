// Calendar arithmetic and date labels of the calendar screen. Days are local calendar days: a
// day is stepped by its date, never by 24 hours, so that weeks and months stay whole across a
// daylight-saving change. The locale is a parameter (undefined means the user's).

export type CalendarView = 'week' | 'month' | 'agenda';

export const WEEKDAY_LABELS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'] as const;
export const AGENDA_DAYS = 14;

const ISO_FORM = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?(Z|[+-]\d{2}:?\d{2})?$/;

// Reads ISO 8601 as stored by the backend: without an offset a local wall time (also a bare
// date, which Date.parse would take as UTC), with one that instant. Null when it does not read.
export function parseIso(text: string | null | undefined): Date | null {
  const parts = text ? ISO_FORM.exec(text.trim()) : null;
  if (!parts) return null;
  const [year, month, day, hour = 0, minute = 0, second = 0] = parts.slice(1, 7).map((p) => Number(p ?? 0));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return null;
  const offset = parts[7];
  if (offset === undefined) {
    const local = new Date(year, month - 1, day, hour, minute, second);
    return local.getDate() === day ? local : null;
  }
  const utc = Date.UTC(year, month - 1, day, hour, minute, second);
  if (new Date(utc).getUTCDate() !== day) return null;
  return new Date(utc - offsetMinutes(offset) * 60000);
}

function offsetMinutes(offset: string): number {
  if (offset === 'Z') return 0;
  const digits = offset.replace(':', '');
  const sign = digits[0] === '-' ? -1 : 1;
  return sign * (Number(digits.slice(1, 3)) * 60 + Number(digits.slice(3, 5)));
}

export function startOfDay(when: Date): Date {
  return new Date(when.getFullYear(), when.getMonth(), when.getDate());
}

export function addDays(day: Date, days: number): Date {
  return new Date(day.getFullYear(), day.getMonth(), day.getDate() + days);
}

export function sameDay(a: Date, b: Date): boolean {
  return startOfDay(a).getTime() === startOfDay(b).getTime();
}

// Whole days between two local midnights; rounding absorbs a 23- or 25-hour day.
export function daysBetween(from: Date, to: Date): number {
  return Math.round((startOfDay(to).getTime() - startOfDay(from).getTime()) / 86400000);
}

export function mondayOf(day: Date): Date {
  return addDays(startOfDay(day), -((day.getDay() + 6) % 7));
}

export function consecutiveDays(first: Date, count: number): Date[] {
  return Array.from({ length: count }, (_, index) => addDays(first, index));
}

export function weekDays(anchor: Date): Date[] {
  return consecutiveDays(mondayOf(anchor), 7);
}

// Six weeks from the Monday on or before the 1st, or five when the 36th day already lies in
// the next month.
export function monthDays(anchor: Date): Date[] {
  const first = mondayOf(new Date(anchor.getFullYear(), anchor.getMonth(), 1));
  const weeks = addDays(first, 35).getMonth() === anchor.getMonth() ? 6 : 5;
  return consecutiveDays(first, weeks * 7);
}

export function agendaDays(anchor: Date): Date[] {
  return consecutiveDays(startOfDay(anchor), AGENDA_DAYS);
}

export function stepAnchor(view: CalendarView, anchor: Date, direction: 1 | -1): Date {
  if (view === 'month') return new Date(anchor.getFullYear(), anchor.getMonth() + direction, 1);
  return addDays(anchor, direction * (view === 'week' ? 7 : AGENDA_DAYS));
}

// Building a formatter costs far more than using one, and a busy week labels thousands of
// times: each form is built once per locale.
const formatters = new Map<Intl.DateTimeFormatOptions, Map<string, Intl.DateTimeFormat>>();

function formatted(when: Date, locale: string | undefined, form: Intl.DateTimeFormatOptions): string {
  const byLocale = formatters.get(form) ?? new Map<string, Intl.DateTimeFormat>();
  formatters.set(form, byLocale);
  const key = locale ?? '';
  let formatter = byLocale.get(key);
  if (!formatter) {
    formatter = new Intl.DateTimeFormat(locale, form);
    byLocale.set(key, formatter);
  }
  return formatter.format(when);
}

const LONG_MONTH_YEAR: Intl.DateTimeFormatOptions = { month: 'long', year: 'numeric' };
const SHORT_MONTH_DAY: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
const SHORT_MONTH_DAY_YEAR: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', year: 'numeric' };
const SHORT_MONTH: Intl.DateTimeFormatOptions = { month: 'short' };
const HOUR_MINUTE: Intl.DateTimeFormatOptions = { hour: 'numeric', minute: '2-digit' };
const STAMP: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' };
const DAY: Intl.DateTimeFormatOptions = { weekday: 'short', month: 'short', day: 'numeric' };

export function rangeLabel(view: CalendarView, anchor: Date, locale?: string): string {
  if (view === 'month') return formatted(anchor, locale, LONG_MONTH_YEAR);
  const first = view === 'week' ? mondayOf(anchor) : startOfDay(anchor);
  const last = addDays(first, view === 'week' ? 6 : AGENDA_DAYS - 1);
  const crossesYear = first.getFullYear() !== last.getFullYear();
  const firstText = formatted(first, locale, crossesYear ? SHORT_MONTH_DAY_YEAR : SHORT_MONTH_DAY);
  return `${firstText} – ${shortMonthDay(last, locale)}, ${last.getFullYear()}`;
}

export function shortMonthDay(day: Date, locale?: string): string {
  return formatted(day, locale, SHORT_MONTH_DAY);
}

export function shortMonth(day: Date, locale?: string): string {
  return formatted(day, locale, SHORT_MONTH);
}

export function weekdayLabel(day: Date): string {
  return WEEKDAY_LABELS[(day.getDay() + 6) % 7];
}

export function timeLabel(when: Date, locale?: string): string {
  return formatted(when, locale, HOUR_MINUTE).replace(':00', '').toLowerCase();
}

export function timeStamp(text: string | null | undefined, locale?: string): string {
  if (!text) return '—';
  const when = parseIso(text);
  if (!when) return text;
  return formatted(when, locale, STAMP);
}

export function dayLabel(day: Date, locale?: string): string {
  return formatted(day, locale, DAY);
}

export function whenLabel(start: Date, end: Date, allDay: boolean, locale?: string): string {
  if (allDay) {
    if (daysBetween(start, end) <= 1) return `${dayLabel(start, locale)} · All day`;
    return `${dayLabel(start, locale)} – ${dayLabel(addDays(startOfDay(end), -1), locale)} · All day`;
  }
  if (sameDay(start, end)) {
    return `${dayLabel(start, locale)} · ${timeLabel(start, locale)} – ${timeLabel(end, locale)}`;
  }
  return `${dayLabel(start, locale)} ${timeLabel(start, locale)} – ${dayLabel(end, locale)} ${timeLabel(end, locale)}`;
}
