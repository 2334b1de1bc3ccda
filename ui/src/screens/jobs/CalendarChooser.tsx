// A select of calendars grouped by account, with an empty first choice, and its Outlook and
// Google forms.
import type { GoogleCalendar, OutlookCalendar } from '../../api/types';
import { googleChoiceGroups, googleSelection, outlookChoiceGroups, type ChoiceGroup } from './jobRules';

interface CalendarChooserProps<Value extends string | number> {
  label: string;
  emptyText: string;
  groups: ChoiceGroup<Value>[];
  value: Value | null;
  onChoose: (value: Value | null) => void;
  overlay?: boolean;
}

export function CalendarChooser<Value extends string | number>({
  label,
  emptyText,
  groups,
  value,
  onChoose,
  overlay = false,
}: CalendarChooserProps<Value>) {
  const values = new Map(groups.flatMap((group) => group.choices.map((choice) => [String(choice.value), choice.value])));
  return (
    <select
      // As an overlay the select lies invisible over a richer display of the choice and still
      // opens the platform's own list.
      className={overlay ? 'chooser-select chooser-overlay' : 'chooser-select'}
      aria-label={label}
      value={value === null ? '' : String(value)}
      onChange={(event) => onChoose(values.get(event.target.value) ?? null)}
    >
      <option value="">{emptyText}</option>
      {groups.map((group) => (
        <optgroup key={group.label} label={group.label}>
          {group.choices.map((choice) => (
            <option key={String(choice.value)} value={String(choice.value)}>
              {choice.text}
            </option>
          ))}
        </optgroup>
      ))}
    </select>
  );
}

interface SideChooserProps<Calendar, Value> {
  calendars: Calendar[];
  value: Value | null;
  overlay?: boolean;
}

export function OutlookChooser({
  calendars,
  value,
  overlay,
  onChoose,
}: SideChooserProps<OutlookCalendar, number> & { onChoose: (id: number | null) => void }) {
  return (
    <CalendarChooser
      overlay={overlay}
      label="Outlook calendar"
      emptyText="Select Outlook calendar"
      groups={outlookChoiceGroups(calendars)}
      value={value}
      onChoose={onChoose}
    />
  );
}

/** Choosing a Google calendar also chooses the account that lists it. */
export function GoogleChooser({
  calendars,
  value,
  overlay,
  onChoose,
}: SideChooserProps<GoogleCalendar, string> & { onChoose: (choice: ReturnType<typeof googleSelection>) => void }) {
  return (
    <CalendarChooser
      overlay={overlay}
      label="Google calendar"
      emptyText="Select Google calendar"
      groups={googleChoiceGroups(calendars)}
      value={value}
      onChoose={(id) => onChoose(googleSelection(id, calendars))}
    />
  );
}
