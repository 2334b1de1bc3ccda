#include "classic_outlook.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "mac_state.h"

namespace macsim {
namespace {

using nlohmann::json;
using namespace std::chrono;

constexpr const char* kMissingValue = "missing value";
constexpr std::size_t kFoldWidth = 75;  // octets per line, CR LF not counted

// ---- State file ----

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

template <typename T>
void read_optional(const json& object, const char* name, std::optional<T>& into) {
  const auto found = object.find(name);
  if (found != object.end() && !found->is_null()) into = found->get<T>();
}

template <typename T>
void read_value(const json& object, const char* name, T& into) {
  const auto found = object.find(name);
  if (found != object.end() && !found->is_null()) into = found->get<T>();
}

template <typename T>
void write_optional(json& object, const char* name, const std::optional<T>& value) {
  if (value) object[name] = *value;
}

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
  event.modified = object.contains("modified")
                       ? parse_local_time(object.at("modified").get<std::string>())
                       : event.start;
  read_value(object, "is_recurring", event.is_recurring);
  read_value(object, "is_occurrence", event.is_occurrence);
  read_value(object, "uid", event.uid);
  read_optional(object, "timezone", event.timezone);
  read_optional(object, "rrule", event.rrule);
  if (object.contains("recurrence_id")) {
    event.recurrence_id = parse_local_time(object.at("recurrence_id").get<std::string>());
  }
  for (const json& attendee : object.value("attendees", json::array())) {
    event.attendees.push_back({attendee.value("name", ""), attendee.value("email", ""),
                               attendee.value("role", ""), attendee.value("status", "")});
  }
  read_value(object, "icalendar_readable", event.icalendar_readable);
  return event;
}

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
  write_optional(object, "rrule", event.rrule);
  if (event.recurrence_id) object["recurrence_id"] = local_time_json(*event.recurrence_id);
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
  while (line.size() - start > width) {
    std::size_t cut = start + width;
    while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    text += line.substr(start, cut - start) + "\r\n ";
    start = cut;
    width = kFoldWidth - 1;
  }
  return text + line.substr(start) + "\r\n";
}

std::string time_property(const char* name, const ClassicEvent& event, LocalTime value) {
  if (event.all_day) return std::string(name) + ";VALUE=DATE:" + compact_date(value);
  if (event.timezone) {
    return std::string(name) + ";TZID=" + parameter_value(*event.timezone) + ":" +
           compact_date_time(value);
  }
  return std::string(name) + ":" + compact_date_time(value);
}

// A definition whose rules lie outside every VEVENT, as in the texts Outlook exports.
std::string timezone_component(const std::string& zone) {
  return folded("BEGIN:VTIMEZONE") + folded("TZID:" + zone) + folded("BEGIN:STANDARD") +
         folded("DTSTART:16011028T030000") + folded("RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10") +
         folded("TZOFFSETFROM:+0200") + folded("TZOFFSETTO:+0100") + folded("END:STANDARD") +
         folded("BEGIN:DAYLIGHT") + folded("DTSTART:16010325T020000") +
         folded("RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3") + folded("TZOFFSETFROM:+0100") +
         folded("TZOFFSETTO:+0200") + folded("END:DAYLIGHT") + folded("END:VTIMEZONE");
}

std::string attendee_line(const ClassicAttendee& attendee) {
  std::string line = "ATTENDEE";
  if (!attendee.name.empty()) line += ";CN=\"" + attendee.name + "\"";
  if (!attendee.role.empty()) line += ";ROLE=" + attendee.role;
  if (!attendee.status.empty()) line += ";PARTSTAT=" + attendee.status;
  return line + ";RSVP=TRUE:mailto:" + attendee.email;
}

// ---- Rows ----

std::string text_or_missing(const std::optional<std::string>& value) {
  return value ? *value : kMissingValue;
}

const char* boolean_text(bool value) { return value ? "true" : "false"; }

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
  std::string row;
  for (const std::string& field : fields) row += (row.empty() ? "" : "%%FIELD%%") + field;
  return row + "%%ROW%%";
}

}  // namespace

LocalTime parse_local_time(const std::string& text) {
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%d-%u-%uT%u:%u:%u%c", &year, &month, &day, &hour, &minute,
                  &second, &tail) != 6) {
    throw BrokenState("not a local date-time (YYYY-MM-DDTHH:MM:SS): " + text);
  }
  const year_month_day date{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    throw BrokenState("not a valid date-time: " + text);
  }
  return local_days{date} + hours{hour} + minutes{minute} + seconds{second};
}

const ClassicCalendar* ClassicOutlook::find_calendar(std::int64_t id) const {
  for (const ClassicCalendar& calendar : calendars) {
    if (calendar.id == id) return &calendar;
  }
  return nullptr;
}

ClassicOutlook classic_outlook_from_json(const json& document) {
  ClassicOutlook outlook;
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
    listing += std::to_string(calendar.id) + "\t" + text_or_missing(calendar.name) + "\t" +
               std::to_string(calendar.events.size()) + "\t" + calendar.account.value_or("") + "\n";
  }
  return listing;
}

std::vector<const ClassicEvent*> events_starting_between(const ClassicCalendar& calendar,
                                                         LocalTime from, LocalTime to) {
  std::vector<const ClassicEvent*> selected;
  for (const ClassicEvent& event : calendar.events) {
    if (event.start >= from && event.start <= to) selected.push_back(&event);
  }
  return selected;
}

std::vector<const ClassicEvent*> recurring_masters(const ClassicCalendar& calendar) {
  std::vector<const ClassicEvent*> selected;
  for (const ClassicEvent& event : calendar.events) {
    if (event.is_recurring) selected.push_back(&event);
  }
  return selected;
}

std::string event_rows(const std::vector<const ClassicEvent*>& events, ClockStyle clock) {
  std::string rows;
  for (const ClassicEvent* event : events) rows += event_row(*event, clock);
  return rows;
}

std::string icalendar_text(const ClassicEvent& event) {
  std::string text = folded("BEGIN:VCALENDAR") +
                     folded("PRODID:-//Microsoft Corporation//Outlook for Mac MIMEDIR//EN") +
                     folded("VERSION:2.0");
  if (event.timezone && !event.all_day) text += timezone_component(*event.timezone);
  text += folded("BEGIN:VEVENT") + folded("UID:" + event.uid);
  if (event.subject) text += folded("SUMMARY:" + escaped_text(*event.subject));
  if (event.location) text += folded("LOCATION:" + escaped_text(*event.location));
  text += folded(time_property("DTSTART", event, event.start));
  text += folded(time_property("DTEND", event, event.end));
  if (event.recurrence_id) text += folded(time_property("RECURRENCE-ID", event, *event.recurrence_id));
  if (event.rrule) text += folded("RRULE:" + *event.rrule);
  if (event.organizer_email) {
    text += folded("ORGANIZER;CN=\"" + event.organizer.value_or("") + "\":mailto:" +
                   *event.organizer_email);
  }
  for (const ClassicAttendee& attendee : event.attendees) text += folded(attendee_line(attendee));
  if (event.is_private) text += folded("CLASS:PRIVATE");
  text += folded("DTSTAMP:" + compact_date_time(event.modified) + "Z");
  if (event.has_reminder) {
    text += folded("BEGIN:VALARM") + folded("ACTION:DISPLAY") +
            folded("TRIGGER:-PT" + std::to_string(event.reminder_minutes.value_or(0)) + "M") +
            folded("END:VALARM");
  }
  return text + folded("END:VEVENT") + folded("END:VCALENDAR");
}

}  // namespace macsim
