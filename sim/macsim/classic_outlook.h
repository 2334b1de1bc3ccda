// Classic Outlook on the simulated Mac: its calendars and events as the state file holds them,
// the selections its AppleScript dictionary makes for the backend's scripts, and the answers it
// gives in AppleScript's text forms ("missing value", date texts, folded iCalendar text), written
// into rows as the scripts write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "applescript_date.h"

namespace macsim {

struct ClassicAttendee {
  std::string name;
  std::string email;
  std::string role;    // iCalendar ROLE, for example "REQ-PARTICIPANT"
  std::string status;  // iCalendar PARTSTAT, for example "NEEDS-ACTION"
};

// One calendar event object of Outlook's dictionary: a single event, a series master (with its
// rule and its deleted occurrences) or a changed occurrence of a series (with the start it has in
// the series' pattern). Properties that are absent give "missing value". Every time is the Mac's
// local wall time, as AppleScript shows it; the iCalendar text writes them in the event's zone.
struct ClassicEvent {
  std::int64_t id = 0;
  std::optional<std::string> subject;
  std::optional<std::string> location;
  LocalTime start{};
  LocalTime end{};
  std::optional<std::string> organizer;
  std::optional<std::string> organizer_email;  // only in the iCalendar text
  std::string free_busy = "busy";
  bool is_private = false;
  bool all_day = false;
  bool has_reminder = false;
  std::optional<std::int64_t> reminder_minutes;
  std::string category;
  LocalTime modified{};
  bool is_recurring = false;
  bool is_occurrence = false;
  std::string uid;
  std::optional<std::string> timezone;  // TZID of the iCalendar times; floating times without
  std::optional<std::string> zone;      // IANA zone of those times; absent: the Mac's zone
  std::optional<std::string> rrule;
  std::optional<LocalTime> recurrence_id;
  std::vector<LocalTime> exdates;  // the original starts of deleted occurrences
  std::vector<ClassicAttendee> attendees;
  bool icalendar_readable = true;  // false: reading "icalendar data" raises an error
};

struct ClassicCalendar {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<std::string> account;  // absent: the calendar belongs to no account
  std::vector<ClassicEvent> events;
};

struct ClassicOutlook {
  std::vector<ClassicCalendar> calendars;

  const ClassicCalendar* find_calendar(std::int64_t id) const;
};

// A local date-time of the state file, "YYYY-MM-DDTHH:MM:SS"; throws BrokenState otherwise.
LocalTime parse_local_time(const std::string& text);

// The state file's "classic_outlook" member; throws BrokenState naming what is malformed.
ClassicOutlook classic_outlook_from_json(const nlohmann::json& document);
nlohmann::json to_json(const ClassicOutlook& outlook);

// The scripts write rows of texts: fields separated by U+001F, each row ended by U+001E, and
// inside a text each of U+0010, U+001F and U+001E written as U+0010 followed by "P", "_" or "^".

// The listing script's result: a row of id, name, event count and account address per calendar.
std::string calendar_listing(const ClassicOutlook& outlook);

// "every calendar event of cal": all of them, in Outlook's element order.
std::vector<const ClassicEvent*> all_events(const ClassicCalendar& calendar);
// "calendar events first thru last of cal", by index from 1 in the element order; the caller
// checks that 1 <= first <= last <= the number of events.
std::vector<const ClassicEvent*> events_by_index(const ClassicCalendar& calendar,
                                                 std::size_t first, std::size_t last);
// "every calendar event of cal whose start time < to and end time >= from"
std::vector<const ClassicEvent*> events_touching(const ClassicCalendar& calendar, LocalTime from,
                                                 LocalTime to);
// "every calendar event of cal whose (its is recurring) = true or (its is occurrence) = true"
std::vector<const ClassicEvent*> series_events(const ClassicCalendar& calendar);

// The inventory's lists, each one row written by the script's listRow: the events' ids, and their
// modification dates as AppleScript's date texts.
std::string id_row(const std::vector<const ClassicEvent*>& events);
std::string modification_date_row(const std::vector<const ClassicEvent*>& events, ClockStyle clock);

// The rows script's result: a row of the sixteen property texts per event.
std::string event_rows(const std::vector<const ClassicEvent*>& events, ClockStyle clock);

// The event's "icalendar data": CR LF lines folded at 75 octets.
std::string icalendar_text(const ClassicEvent& event);

}  // namespace macsim
