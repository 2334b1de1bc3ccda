/*
 * Converts calendars between the JSON state and the structs in both directions, picks events out
 * of a calendar, and prints the picks as marked rows of text. Loading checks that times parse and
 * that a named zone exists, and later steps rely on it. The selections return pointers into the
 * calendar's own vector, so they hold only while that calendar stays alive and unchanged. The row
 * functions take those pointers; the full event row embeds the iCalendar text, in which the Mac's
 * local times are rewritten into the event's zone and every line is folded.
 */
#include "classic_outlook.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "mac_state.h"

namespace macsim {
namespace {

using nlohmann::json;
using namespace std::chrono;

constexpr const char* kMissingValue = "missing value";
constexpr std::size_t kFoldWidth = 75;  // octets per line, CR LF not counted

// ---- State file ----

const date::time_zone* zone_named(std::string_view name) {
  // locate_zone throws for a name it does not know. Null instead lets event_from_json report the
  // name and mac_zone fall back to the system's zone.
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Writes the form parse_local_time reads, so a saved time loads back as the same value.
std::string local_time_json(LocalTime value) {
  const local_days day = floor<days>(value);
  const year_month_day date{day};
  const hh_mm_ss time{value - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02u:%02u:%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<unsigned>(time.hours().count()),
                static_cast<unsigned>(time.minutes().count()),
                static_cast<unsigned>(time.seconds().count()));
  return text;
}

// An absent member and a null one are treated alike: the field stays empty. A member of the wrong
// type makes get throw, which classic_outlook_from_json turns into BrokenState.
template <typename T>
void read_optional(const json& object, const char* name, std::optional<T>& into) {
  const auto found = object.find(name);
  if (found != object.end() && !found->is_null()) into = found->get<T>();
}

// Like read_optional, but for fields with a default: an absent or null member keeps what the
// struct already holds, such as "busy" for free_busy.
template <typename T>
void read_value(const json& object, const char* name, T& into) {
  const auto found = object.find(name);
  if (found != object.end() && !found->is_null()) into = found->get<T>();
}

// An empty value leaves the member out instead of writing null, and read_optional gives an empty
// value again on loading.
template <typename T>
void write_optional(json& object, const char* name, const std::optional<T>& value) {
  if (value) object[name] = *value;
}

// Only id, start and end are required; at() throws when one is missing. The other members fall
// back to the defaults of ClassicEvent.
ClassicEvent event_from_json(const json& object) {
  ClassicEvent event;
  event.id = object.at("id").get<std::int64_t>();
  read_optional(object, "subject", event.subject);
  read_optional(object, "location", event.location);
  event.start = parse_local_time(object.at("start").get<std::string>());
  event.end = parse_local_time(object.at("end").get<std::string>());
  read_optional(object, "organizer", event.organizer);
  read_optional(object, "organizer_email", event.organizer_email);
  read_value(object, "free_busy", event.free_busy);
  read_value(object, "is_private", event.is_private);
  read_value(object, "all_day", event.all_day);
  read_value(object, "has_reminder", event.has_reminder);
  read_optional(object, "reminder_minutes", event.reminder_minutes);
  read_value(object, "category", event.category);
  // Falls back to the start time, so start has to be parsed before this point.
  event.modified = object.contains("modified")
                       ? parse_local_time(object.at("modified").get<std::string>())
                       : event.start;
  read_value(object, "is_recurring", event.is_recurring);
  read_value(object, "is_occurrence", event.is_occurrence);
  read_value(object, "uid", event.uid);
  read_optional(object, "timezone", event.timezone);
  read_optional(object, "zone", event.zone);
  // event_zone dereferences the result of zone_named without a check. Refusing an unknown name
  // here is what keeps that pointer from being null.
  if (event.zone && !zone_named(*event.zone)) throw BrokenState("unknown zone: " + *event.zone);
  read_optional(object, "rrule", event.rrule);
  if (object.contains("recurrence_id")) {
    event.recurrence_id = parse_local_time(object.at("recurrence_id").get<std::string>());
  }
  for (const json& exdate : object.value("exdates", json::array())) {
    event.exdates.push_back(parse_local_time(exdate.get<std::string>()));
  }
  for (const json& attendee : object.value("attendees", json::array())) {
    event.attendees.push_back({attendee.value("name", ""), attendee.value("email", ""),
                               attendee.value("role", ""), attendee.value("status", "")});
  }
  read_value(object, "icalendar_readable", event.icalendar_readable);
  return event;
}

// The counterpart of event_from_json: a field added to one needs adding to the other, or it is
// lost when the state is saved and loaded. Optional fields and an empty exdates list are left out,
// while attendees is written even when empty.
json to_json(const ClassicEvent& event) {
  json object = {{"id", event.id}};
  write_optional(object, "subject", event.subject);
  write_optional(object, "location", event.location);
  object["start"] = local_time_json(event.start);
  object["end"] = local_time_json(event.end);
  write_optional(object, "organizer", event.organizer);
  write_optional(object, "organizer_email", event.organizer_email);
  object["free_busy"] = event.free_busy;
  object["is_private"] = event.is_private;
  object["all_day"] = event.all_day;
  object["has_reminder"] = event.has_reminder;
  write_optional(object, "reminder_minutes", event.reminder_minutes);
  object["category"] = event.category;
  object["modified"] = local_time_json(event.modified);
  object["is_recurring"] = event.is_recurring;
  object["is_occurrence"] = event.is_occurrence;
  object["uid"] = event.uid;
  write_optional(object, "timezone", event.timezone);
  write_optional(object, "zone", event.zone);
  write_optional(object, "rrule", event.rrule);
  if (event.recurrence_id) object["recurrence_id"] = local_time_json(*event.recurrence_id);
  if (!event.exdates.empty()) {
    json exdates = json::array();
    for (const LocalTime exdate : event.exdates) exdates.push_back(local_time_json(exdate));
    object["exdates"] = std::move(exdates);
  }
  json attendees = json::array();
  for (const ClassicAttendee& attendee : event.attendees) {
    attendees.push_back({{"name", attendee.name},
                         {"email", attendee.email},
                         {"role", attendee.role},
                         {"status", attendee.status}});
  }
  object["attendees"] = std::move(attendees);
  object["icalendar_readable"] = event.icalendar_readable;
  return object;
}

// ---- iCalendar text ----

std::string compact_date(LocalTime value) {
  const year_month_day date{floor<days>(value)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

// Gives the iCalendar basic form: 9:00 on January 5, 2026 becomes 20260105T090000.
std::string compact_date_time(LocalTime value) {
  const hh_mm_ss time{value - floor<days>(value)};
  char text[16];
  std::snprintf(text, sizeof text, "T%02u%02u%02u", static_cast<unsigned>(time.hours().count()),
                static_cast<unsigned>(time.minutes().count()),
                static_cast<unsigned>(time.seconds().count()));
  return compact_date(value) + text;
}

// RFC 5545 TEXT escaping.
std::string escaped_text(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == ';' || c == ',') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      // A raw line break would end the property, so it becomes a backslash and the letter n.
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// A parameter value holding ":", ";" or "," must be quoted.
std::string parameter_value(const std::string& value) {
  return value.find_first_of(":;,") == std::string::npos ? value : "\"" + value + "\"";
}

// Folds at 75 octets without splitting a UTF-8 sequence; continuation lines start with a space.
std::string folded(const std::string& line) {
  std::string text;
  std::size_t start = 0;
  std::size_t width = kFoldWidth;
  // Width is 75 for the first piece and 74 for later ones, whose leading space takes one octet. An
  // ASCII line of 160 octets is cut into pieces of 75, 74 and 11.
  while (line.size() - start > width) {
    std::size_t cut = start + width;
    while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    text += line.substr(start, cut - start) + "\r\n ";
    start = cut;
    width = kFoldWidth - 1;
  }
  return text + line.substr(start) + "\r\n";
}

// The Mac's zone as its C library sees it: the one TZ names, else the system's.
const date::time_zone& mac_zone() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name = tz;
    // TZ may put a colon before the name, as in ":Europe/Berlin", which the zone database does not
    // know.
    if (name.starts_with(':')) name.remove_prefix(1);
    // A TZ value that names no known zone is passed over, and the system's zone is used.
    if (const date::time_zone* zone = zone_named(name)) return *zone;
  }
  return *date::current_zone();
}

// The zone the event's iCalendar times are written in.
const date::time_zone& event_zone(const ClassicEvent& event) {
  // Relies on event.zone having been checked on loading; an event built by other means must name a
  // known zone too.
  return event.zone ? *zone_named(*event.zone) : mac_zone();
}

// A time of the Mac as the event's zone shows it.
LocalTime in_event_zone(const ClassicEvent& event, LocalTime value) {
  const date::time_zone& zone = event_zone(event);
  const date::time_zone& mac = mac_zone();
  // Zones come from the one database, so equal addresses mean the same zone and the time needs no
  // conversion.
  if (&zone == &mac) return value;
  // Goes through the instant in UTC: 15:00 in Berlin in January is 14:00 UTC, which New York shows
  // as 09:00. Without choose::earliest, to_sys throws for a local time that occurs twice or not at
  // all around a change of offset; with it, the first of two is taken.
  const auto instant =
      mac.to_sys(date::local_seconds{value.time_since_epoch()}, date::choose::earliest);
  return LocalTime{zone.to_local(instant).time_since_epoch()};
}

// A date or date-time property holding one or more of the event's times.
std::string time_property(const char* name, const ClassicEvent& event,
                          const std::vector<LocalTime>& values) {
  std::string line = name;
  // All-day events are written as plain dates and carry no TZID, which is why icalendar_text also
  // leaves out the zone definition for them. A timed event without a timezone gets neither
  // parameter, so its times float.
  if (event.all_day) {
    line += ";VALUE=DATE:";
  } else if (event.timezone) {
    line += ";TZID=" + parameter_value(*event.timezone) + ":";
  } else {
    line += ":";
  }
  // Several values share one property name and its parameters, separated by commas, as EXDATE
  // needs for a list of deleted occurrences.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const LocalTime value = in_event_zone(event, values[i]);
    line += (i == 0 ? "" : ",") + (event.all_day ? compact_date(value) : compact_date_time(value));
  }
  return line;
}

std::string utc_offset(seconds offset) {
  // The sign is taken off first, so that hours and minutes are both split from a positive number:
  // -12600 seconds gives 3 and 30, written -0330.
  const auto magnitude = offset < seconds{0} ? -offset : offset;
  char text[8];
  std::snprintf(text, sizeof text, "%c%02d%02d", offset < seconds{0} ? '-' : '+',
                static_cast<int>(duration_cast<hours>(magnitude).count()),
                static_cast<int>(duration_cast<minutes>(magnitude % hours{1}).count()));
  return text;
}

// "The second Sunday of March" as a yearly rule: the week of the month counts from its start,
// and the last week is written -1, as in the definitions Outlook exports.
std::string yearly_rule(LocalTime change) {
  const year_month_day date{floor<days>(change)};
  const unsigned day = static_cast<unsigned>(date.day());
  const unsigned month_length = static_cast<unsigned>((date.year() / date.month() / last).day());
  // A day is in the last week when adding seven leaves the month. October 25 gives 32, more than
  // 31, so -1; March 8 gives 15, so its week is (8 - 1) / 7 + 1 = 2.
  const bool in_last_week = day + 7 > month_length;
  const std::string week = in_last_week ? "-1" : std::to_string((day - 1) / 7 + 1);
  return "RRULE:FREQ=YEARLY;BYMONTH=" + std::to_string(static_cast<unsigned>(date.month())) +
         ";BYDAY=" + week + "SU";
}

// The period that begins at a change of offset, as a STANDARD or DAYLIGHT part.
std::string offset_period(const date::sys_info& before, const date::sys_info& after) {
  const char* kind = after.save == minutes{0} ? "STANDARD" : "DAYLIGHT";
  // The change is written in the wall time that held before it. New York's change of March 8, 2026
  // comes at 07:00 UTC; with the earlier offset of -5 hours that is 02:00, with TZOFFSETFROM -0500
  // and TZOFFSETTO -0400.
  const LocalTime change{(after.begin + before.offset).time_since_epoch()};
  return folded(std::string("BEGIN:") + kind) + folded("DTSTART:" + compact_date_time(change)) +
         folded(yearly_rule(change)) + folded("TZOFFSETFROM:" + utc_offset(before.offset)) +
         folded("TZOFFSETTO:" + utc_offset(after.offset)) + folded(std::string("END:") + kind);
}

// The definition of the event's zone in the year of its start, outside every VEVENT as in the
// texts Outlook exports; a zone without daylight saving time has one STANDARD part.
std::string timezone_component(const ClassicEvent& event) {
  // The caller must make sure that event.timezone is set, as it is dereferenced for the TZID.
  const date::time_zone& zone = event_zone(event);
  const year_month_day start{floor<days>(in_event_zone(event, event.start))};
  const date::sys_info first = zone.get_info(sys_days{start.year() / January / 1});
  std::string text = folded("BEGIN:VTIMEZONE") + folded("TZID:" + *event.timezone);
  // The period holding January 1 lasts into the next year, so the offset does not change during
  // this year and one part is enough.
  if (first.end >= sys_days{(start.year() + years{1}) / January / 1}) {
    text += folded("BEGIN:STANDARD") + folded("DTSTART:16010101T000000") +
            folded("TZOFFSETFROM:" + utc_offset(first.offset)) +
            folded("TZOFFSETTO:" + utc_offset(first.offset)) + folded("END:STANDARD");
  } else {
    // Each change needs the periods on both sides of it: first to second is the year's first
    // change, and second to the one after it is the next.
    const date::sys_info second = zone.get_info(first.end);
    text += offset_period(first, second) + offset_period(second, zone.get_info(second.end));
  }
  return text + folded("END:VTIMEZONE");
}

// Empty name, role and status leave out their parameters, so no parameter is written without a
// value.
std::string attendee_line(const ClassicAttendee& attendee) {
  std::string line = "ATTENDEE";
  if (!attendee.name.empty()) line += ";CN=\"" + attendee.name + "\"";
  if (!attendee.role.empty()) line += ";ROLE=" + attendee.role;
  if (!attendee.status.empty()) line += ";PARTSTAT=" + attendee.status;
  return line + ";RSVP=TRUE:mailto:" + attendee.email;
}

// ---- Rows ----

constexpr char kFieldMark = '\x1f';
// Ends a row rather than separating rows, so rows can be joined by plain concatenation, as
// event_rows and calendar_listing do.
constexpr char kRowMark = '\x1e';
constexpr char kEscapeMark = '\x10';

// The scripts' escapedText: the three marks inside a text are written with the escape mark.
std::string escaped_field(const std::string& text) {
  // Escaping the escape mark itself keeps the text reversible: otherwise a text that already holds
  // the mark followed by "_" would read back as a field mark. After this step neither separator
  // occurs inside a field.
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    if (c == kEscapeMark) {
      escaped += {kEscapeMark, 'P'};
    } else if (c == kFieldMark) {
      escaped += {kEscapeMark, '_'};
    } else if (c == kRowMark) {
      escaped += {kEscapeMark, '^'};
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// The scripts' rowText.
template <typename Fields>
std::string row_text(const Fields& fields) {
  // An empty list gives just the row mark, the same output as a list with one empty text. id_row
  // and modification_date_row return that for no events.
  std::string row;
  bool first = true;
  for (const std::string& field : fields) {
    if (!first) row += kFieldMark;
    row += escaped_field(field);
    first = false;
  }
  return row + kRowMark;
}

std::string text_or_missing(const std::optional<std::string>& value) {
  return value ? *value : kMissingValue;
}

const char* boolean_text(bool value) { return value ? "true" : "false"; }

// The reader tells fields apart by position only, so their order and number are fixed. An absent
// value still fills its place with "missing value", and unreadable iCalendar data fills its place
// with an empty text.
std::string event_row(const ClassicEvent& event, ClockStyle clock) {
  const std::string fields[] = {
      std::to_string(event.id),
      text_or_missing(event.subject),
      text_or_missing(event.location),
      date_text(event.start, clock),
      date_text(event.end, clock),
      text_or_missing(event.organizer),
      event.free_busy,
      boolean_text(event.is_private),
      boolean_text(event.all_day),
      boolean_text(event.has_reminder),
      event.reminder_minutes ? std::to_string(*event.reminder_minutes) : kMissingValue,
      event.category,
      date_text(event.modified, clock),
      boolean_text(event.is_recurring),
      boolean_text(event.is_occurrence),
      event.icalendar_readable ? icalendar_text(event) : "",
  };
  return row_text(fields);
}

}  // namespace

LocalTime parse_local_time(const std::string& text) {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  // The extra %c catches trailing text: a plain date-time converts six items, while one ending in
  // "Z" converts seven and is refused.
  if (std::sscanf(text.c_str(), "%d-%u-%uT%u:%u:%u%c", &year, &month, &day, &hour, &minute,
                  &second, &tail) != 6) {
    throw BrokenState("not a local date-time (YYYY-MM-DDTHH:MM:SS): " + text);
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  // The scan checks only the shape; ok() refuses days the calendar lacks, such as February 30.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    throw BrokenState("not a valid date-time: " + text);
  }
  return local_days{date} + hours{hour} + minutes{minute} + seconds{second};
}

// Returns null when no calendar has the id, and the first match if several share it.
const ClassicCalendar* ClassicOutlook::find_calendar(std::int64_t id) const {
  for (const ClassicCalendar& calendar : calendars) {
    if (calendar.id == id) return &calendar;
  }
  return nullptr;
}

ClassicOutlook classic_outlook_from_json(const json& document) {
  ClassicOutlook outlook;
  // Covers the whole walk, so a missing member or a wrong type at any depth surfaces as
  // BrokenState. An absent "calendars" or "events" member is no error and counts as an empty list.
  try {
    for (const json& entry : document.value("calendars", json::array())) {
      ClassicCalendar calendar;
      calendar.id = entry.at("id").get<std::int64_t>();
      read_optional(entry, "name", calendar.name);
      read_optional(entry, "account", calendar.account);
      for (const json& event : entry.value("events", json::array())) {
        calendar.events.push_back(event_from_json(event));
      }
      outlook.calendars.push_back(std::move(calendar));
    }
  } catch (const json::exception& error) {
    throw BrokenState(std::string("classic_outlook is malformed: ") + error.what());
  }
  return outlook;
}

json to_json(const ClassicOutlook& outlook) {
  json calendars = json::array();
  for (const ClassicCalendar& calendar : outlook.calendars) {
    json entry = {{"id", calendar.id}};
    write_optional(entry, "name", calendar.name);
    write_optional(entry, "account", calendar.account);
    json events = json::array();
    for (const ClassicEvent& event : calendar.events) events.push_back(to_json(event));
    entry["events"] = std::move(events);
    calendars.push_back(std::move(entry));
  }
  return {{"calendars", std::move(calendars)}};
}

std::string calendar_listing(const ClassicOutlook& outlook) {
  std::string listing;
  for (const ClassicCalendar& calendar : outlook.calendars) {
    // An absent name is written as "missing value", but an absent account as an empty text.
    const std::string fields[] = {std::to_string(calendar.id), text_or_missing(calendar.name),
                                  std::to_string(calendar.events.size()),
                                  calendar.account.value_or("")};
    listing += row_text(fields);
  }
  return listing;
}

std::vector<const ClassicEvent*> all_events(const ClassicCalendar& calendar) {
  // For an empty calendar this asks for 1 to 0, where the loop in events_by_index does not run, so
  // the result is empty.
  return events_by_index(calendar, 1, calendar.events.size());
}

std::vector<const ClassicEvent*> events_by_index(const ClassicCalendar& calendar,
                                                 std::size_t first, std::size_t last) {
  std::vector<const ClassicEvent*> selected;
  for (std::size_t index = first; index <= last; ++index) {
    // Indexes count from 1 and are not checked here, so 0 or a number past the end would read
    // outside the vector.
    selected.push_back(&calendar.events[index - 1]);
  }
  return selected;
}

std::vector<const ClassicEvent*> events_touching(const ClassicCalendar& calendar, LocalTime from,
                                                 LocalTime to) {
  std::vector<const ClassicEvent*> selected;
  for (const ClassicEvent& event : calendar.events) {
    // The two ends differ: for a window from 9:00 to 10:00, an event from 8:00 to 9:00 is
    // selected, since its end equals from, but one that starts at 10:00 is not.
    if (event.start < to && event.end >= from) selected.push_back(&event);
  }
  return selected;
}

std::vector<const ClassicEvent*> series_events(const ClassicCalendar& calendar) {
  std::vector<const ClassicEvent*> selected;
  for (const ClassicEvent& event : calendar.events) {
    if (event.is_recurring || event.is_occurrence) selected.push_back(&event);
  }
  return selected;
}

std::string id_row(const std::vector<const ClassicEvent*>& events) {
  std::vector<std::string> ids;
  for (const ClassicEvent* event : events) ids.push_back(std::to_string(event->id));
  return row_text(ids);
}

std::string modification_date_row(const std::vector<const ClassicEvent*>& events, ClockStyle clock) {
  std::vector<std::string> dates;
  for (const ClassicEvent* event : events) dates.push_back(date_text(event->modified, clock));
  return row_text(dates);
}

std::string event_rows(const std::vector<const ClassicEvent*>& events, ClockStyle clock) {
  std::string rows;
  for (const ClassicEvent* event : events) rows += event_row(*event, clock);
  return rows;
}

// Builds the text from the outside in: calendar header, zone definition if needed, then the event
// with its optional properties and alarm. The zone definition has to come before BEGIN:VEVENT
// because it is a component of its own, and its TZID is the name the event's times refer to.
std::string icalendar_text(const ClassicEvent& event) {
  std::string text = folded("BEGIN:VCALENDAR") +
                     folded("PRODID:-//Microsoft Corporation//Outlook for Mac MIMEDIR//EN") +
                     folded("VERSION:2.0");
  if (event.timezone && !event.all_day) text += timezone_component(event);
  text += folded("BEGIN:VEVENT") + folded("UID:" + event.uid);
  if (event.subject) text += folded("SUMMARY:" + escaped_text(*event.subject));
  if (event.location) text += folded("LOCATION:" + escaped_text(*event.location));
  text += folded(time_property("DTSTART", event, {event.start}));
  text += folded(time_property("DTEND", event, {event.end}));
  if (event.recurrence_id) {
    text += folded(time_property("RECURRENCE-ID", event, {*event.recurrence_id}));
  }
  // Not passed through escaped_text: the semicolons and commas of a rule are its syntax, and
  // escaping would break it.
  if (event.rrule) text += folded("RRULE:" + *event.rrule);
  if (!event.exdates.empty()) text += folded(time_property("EXDATE", event, event.exdates));
  // The address decides whether the line is written; a name without an address is left out, and an
  // address without a name gets an empty CN.
  if (event.organizer_email) {
    text += folded("ORGANIZER;CN=\"" + event.organizer.value_or("") + "\":mailto:" +
                   *event.organizer_email);
  }
  for (const ClassicAttendee& attendee : event.attendees) text += folded(attendee_line(attendee));
  if (event.is_private) text += folded("CLASS:PRIVATE");
  text += folded("DTSTAMP:" + compact_date_time(event.modified) + "Z");
  if (event.has_reminder) {
    // The alarm goes inside the event, before END:VEVENT. A reminder of 15 minutes gives
    // TRIGGER:-PT15M, and one without a number of minutes gives -PT0M, the start itself.
    text += folded("BEGIN:VALARM") + folded("ACTION:DISPLAY") +
            folded("TRIGGER:-PT" + std::to_string(event.reminder_minutes.value_or(0)) + "M") +
            folded("END:VALARM");
  }
  return text + folded("END:VEVENT") + folded("END:VCALENDAR");
}

}  // namespace macsim
