/*
 * Turns client JSON into calendar events that can be stored and answered. The functions keep no
 * state between calls: check_event reads an event and throws at the first rule it breaks,
 * writable_members and render_event return changed copies, and normalise_event edits its argument
 * in place. The later steps rely on the shapes that check_event establishes, such as reminders
 * being an object and dateTime being a string, so run the checks before completing or rendering an
 * event.
 */
#include "event_resource.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "google_errors.h"
#include "web_encoding.h"

namespace fake_google {
namespace {

using nlohmann::ordered_json;

// Members that only Google sets; a client's values for them are ignored.
constexpr std::array kManagedMembers = {
    "kind",      "etag",      "id",       "htmlLink",         "created",           "updated",
    "iCalUID",   "sequence",  "creator",  "organizer",        "recurringEventId",  "originalStartTime",
    "hangoutLink"};

// Null counts as absent, so the checks below treat {"location": null} like a body without
// location. The contains() test has to come first, because operator[] on a const object is
// undefined for a missing key.
bool has_member(const ordered_json& object, const char* name) {
  return object.contains(name) && !object[name].is_null();
}

// An absent or null member passes. Callers that need the member must test for it separately.
void require_string(const ordered_json& object, const char* name) {
  if (has_member(object, name) && !object[name].is_string()) throw parse_error();
}

// A value that is not a string raises parse_error, while a string outside the list raises
// bad_request naming the member. A status of 5 takes the first way, "done" the second.
template <std::size_t N>
void require_one_of(const ordered_json& object, const char* name,
                    const std::array<const char*, N>& values) {
  if (!has_member(object, name)) return;
  require_string(object, name);
  const auto text = object[name].get<std::string>();
  if (std::none_of(values.begin(), values.end(), [&](const char* value) { return text == value; })) {
    throw bad_request(std::string("Invalid value for: ") + name);
  }
}

// One end of an event. The flag remembers whether it was written as a date, so that check_event
// can refuse a mix of the two forms.
struct Moment {
  Instant instant;
  bool all_day = false;
};

// Relies on read_moment having checked that dateTime is present and that any timeZone is a known
// string. An offset in the text wins over timeZone; without one, "2026-01-05T09:00:00" in
// Europe/Berlin becomes 08:00 UTC. Malformed text also counts as having no offset, so without a
// timeZone it is reported as a missing zone.
Instant read_timed(const ordered_json& value, const std::string& which) {
  if (!value["dateTime"].is_string()) throw parse_error();
  const auto text = value["dateTime"].get<std::string>();
  std::optional<Instant> instant;
  if (has_utc_offset(text)) {
    instant = parse_rfc3339(text);
  } else if (has_member(value, "timeZone")) {
    instant = parse_wall_time(text, value["timeZone"].get<std::string>());
  } else {
    throw required_field("Missing time zone definition for " + which + " time.");
  }
  if (!instant) throw bad_request("Invalid " + which + " time.");
  return *instant;
}

// Exactly one of date and dateTime must be given; neither or both is refused. The named zone is
// checked before the two forms part, so an unknown timeZone is refused even where the offset or
// the calendar's zone would decide.
Moment read_moment(const ordered_json& event, const std::string& which,
                   const std::string& calendar_zone) {
  if (!has_member(event, which.c_str())) throw required_field("Missing " + which + " time.");
  const auto& value = event[which];
  if (!value.is_object()) throw parse_error();
  const bool has_date = has_member(value, "date");
  const bool has_date_time = has_member(value, "dateTime");
  if (!has_date && !has_date_time) throw required_field("Missing " + which + " time.");
  if (has_date && has_date_time) throw bad_request("Invalid " + which + " time.");
  require_string(value, "timeZone");
  if (has_member(value, "timeZone") && !is_known_time_zone(value["timeZone"].get<std::string>())) {
    throw bad_request("Invalid time zone definition for " + which + " time.");
  }
  if (has_date_time) return {read_timed(value, which), false};

  if (!value["date"].is_string()) throw parse_error();
  const auto date = value["date"].get<std::string>();
  // The calendar's zone sets the midnight of an all-day event, even if the value names a timeZone
  // of its own.
  const auto start = date.size() == 10 ? parse_day_start(date, calendar_zone) : std::nullopt;
  if (!start) throw bad_request("Invalid " + which + " time.");
  return {*start, true};
}

void check_reminders(const ordered_json& event) {
  if (!has_member(event, "reminders")) return;
  const auto& reminders = event["reminders"];
  if (!reminders.is_object()) throw parse_error();
  if (has_member(reminders, "useDefault") && !reminders["useDefault"].is_boolean()) {
    throw parse_error();
  }
  if (!has_member(reminders, "overrides")) return;
  const auto& overrides = reminders["overrides"];
  if (!overrides.is_array()) throw parse_error();
  // Asking for the defaults together with an empty overrides list is allowed; only a filled list
  // contradicts them.
  if (reminders.value("useDefault", false) && !overrides.empty()) {
    throw GoogleApiError(400, "calendar", "cannotUseDefaultRemindersAndSpecifyOverride",
                         "Cannot specify both default reminders and overrides at the same time.");
  }
  if (overrides.size() > 5) {
    throw GoogleApiError(400, "calendar", "tooManyReminders",
                         "Cannot specify more than 5 reminder overrides.");
  }
  for (const auto& reminder : overrides) {
    if (!reminder.is_object()) throw parse_error();
    require_one_of(reminder, "method", std::array{"email", "popup"});
    // Needed besides the check above, which lets an absent method through.
    if (!has_member(reminder, "method")) throw required_field("Missing reminder method.");
    // The type is tested before get() reads the number, so "10" and 10.5 end in this error too.
    // Both limits are allowed: 0 and 40320 minutes, which is 28 days of 1440.
    if (!reminder.contains("minutes") || !reminder["minutes"].is_number_integer() ||
        reminder["minutes"].get<long long>() < 0 || reminder["minutes"].get<long long>() > 40320) {
      throw bad_request("Invalid reminder minutes value.");
    }
  }
}

void check_attendees(const ordered_json& event) {
  if (!has_member(event, "attendees")) return;
  if (!event["attendees"].is_array()) throw parse_error();
  for (const auto& attendee : event["attendees"]) {
    if (!attendee.is_object()) throw parse_error();
    require_string(attendee, "email");
    // An empty address is treated like a missing one. The string check above must run first, as
    // get() would otherwise throw the JSON library's own error.
    if (!has_member(attendee, "email") || attendee["email"].get<std::string>().empty()) {
      throw required_field("Missing attendee email.");
    }
    require_one_of(attendee, "responseStatus",
                   std::array{"needsAction", "declined", "tentative", "accepted"});
    if (has_member(attendee, "optional") && !attendee["optional"].is_boolean()) throw parse_error();
  }
}

// Unlike the members checked elsewhere, a null inside the map is refused: {"shared": {"a": null}}
// throws, while {"shared": null} passes.
void check_string_map(const ordered_json& object, const char* name) {
  if (!has_member(object, name)) return;
  if (!object[name].is_object()) throw parse_error();
  for (const auto& [key, value] : object[name].items()) {
    if (!value.is_string()) throw parse_error();
  }
}

void check_extended_properties(const ordered_json& event) {
  if (!has_member(event, "extendedProperties")) return;
  const auto& properties = event["extendedProperties"];
  if (!properties.is_object()) throw parse_error();
  check_string_map(properties, "private");
  check_string_map(properties, "shared");
}

// Only the shape of the lines is checked here, not the rules written in them. It must run after
// start has been read, since start is accessed without a test. An offset in start.dateTime does
// not replace the timeZone, and an empty list asks for it as well.
void check_recurrence(const ordered_json& event) {
  if (!has_member(event, "recurrence")) return;
  if (!event["recurrence"].is_array()) throw parse_error();
  for (const auto& line : event["recurrence"]) {
    if (!line.is_string()) throw parse_error();
  }
  // A series expands in its own zone, so a timed series must name one.
  const auto& start = event["start"];
  if (has_member(start, "dateTime") && !has_member(start, "timeZone")) {
    throw required_field("Missing time zone definition for start time.");
  }
}

void drop_default(ordered_json& object, const char* name, const ordered_json& default_value) {
  if (object.contains(name) && object[name] == default_value) object.erase(name);
}

// Descends into nested objects but not into arrays, so nulls inside list elements stay. The loop
// continues from the iterator that erase() returns, because erasing invalidates the old one.
void drop_nulls(ordered_json& object) {
  for (auto it = object.begin(); it != object.end();) {
    if (it->is_null()) {
      it = object.erase(it);
    } else {
      if (it->is_object()) drop_nulls(*it);
      ++it;
    }
  }
}

// All-day values have no dateTime and stay as they are, as does text that cannot be parsed. Text
// without an offset is read in its own timeZone, or in UTC if it names none: 09:00 in
// Europe/Berlin on 2026-01-05 rendered for UTC becomes "2026-01-05T08:00:00Z".
void render_moment(ordered_json& moment, const std::string& zone) {
  if (!moment.is_object() || !moment.contains("dateTime")) return;
  const auto text = moment["dateTime"].get<std::string>();
  const auto instant = has_utc_offset(text)
                           ? parse_rfc3339(text)
                           : parse_wall_time(text, moment.value("timeZone", std::string("UTC")));
  if (instant) moment["dateTime"] = format_rfc3339(*instant, zone);
}

std::string shortened_calendar_id(const std::string& calendar_id) {
  const auto ends_with = [&](std::string_view suffix) {
    return calendar_id.size() >= suffix.size() &&
           calendar_id.compare(calendar_id.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends_with("@gmail.com")) return calendar_id.substr(0, calendar_id.size() - 9) + "m";
  if (ends_with("@group.calendar.google.com")) {
    return calendar_id.substr(0, calendar_id.size() - 25) + "g";
  }
  return calendar_id;
}

}  // namespace

bool is_valid_event_id(std::string_view id) {
  if (id.size() < 5 || id.size() > 1024) return false;
  // The letters w to z and all capitals fail, so "week1" is refused although it is long enough.
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'v') || (c >= '0' && c <= '9'); });
}

// Only top-level members are removed, and a missing one is skipped silently. The body must be a
// JSON object, since erase() by name throws on other types.
ordered_json writable_members(const ordered_json& body, bool keep_people) {
  ordered_json writable = body;
  for (const char* name : kManagedMembers) {
    const bool person = std::string_view(name) == "creator" || std::string_view(name) == "organizer";
    if (!(keep_people && person)) writable.erase(name);
  }
  return writable;
}

// The first failure ends the check, so the order here decides which error a client with several
// mistakes sees. Both ends must have the same form before they are compared; an all-day event from
// 2026-01-05 to 2026-01-05 is then refused, while one ending on 2026-01-06 passes.
EventSpan check_event(const ordered_json& event, const std::string& calendar_zone) {
  if (!event.is_object()) throw parse_error();
  for (const char* name : {"summary", "description", "location", "colorId"}) {
    require_string(event, name);
  }
  require_one_of(event, "status", std::array{"confirmed", "tentative", "cancelled"});
  require_one_of(event, "visibility", std::array{"default", "public", "private", "confidential"});
  require_one_of(event, "transparency", std::array{"opaque", "transparent"});

  const Moment start = read_moment(event, "start", calendar_zone);
  const Moment end = read_moment(event, "end", calendar_zone);
  if (start.all_day != end.all_day) {
    throw bad_request("Start and end times must either both be date or both be dateTime.");
  }
  // A timed event may last no time at all; an all-day event lasts at least one day.
  if (end.instant < start.instant || (start.all_day && end.instant == start.instant)) {
    throw time_range_empty("");
  }
  check_reminders(event);
  check_attendees(event);
  check_extended_properties(event);
  check_recurrence(event);
  return {start.instant, end.instant, start.all_day};
}

void normalise_event(ordered_json& event) {
  // Goes first, so that the contains() tests on the event and its reminders below see a null
  // member as missing and fill it in.
  drop_nulls(event);
  if (!event.contains("status")) event["status"] = "confirmed";
  drop_default(event, "visibility", "default");
  drop_default(event, "transparency", "opaque");
  if (!event.contains("reminders")) event["reminders"] = {{"useDefault", true}};
  auto& reminders = event["reminders"];
  // Reminders that list only overrides get an explicit false here, while an event without
  // reminders was given true above.
  if (!reminders.contains("useDefault")) reminders["useDefault"] = false;
  // Google leaves empty texts and lists out of its answers.
  for (const char* name : {"summary", "description", "location"}) drop_default(event, name, "");
  drop_default(reminders, "overrides", ordered_json::array());
  drop_default(event, "attendees", ordered_json::array());
  drop_default(event, "recurrence", ordered_json::array());
  if (event.contains("attendees")) {
    for (auto& attendee : event["attendees"]) {
      if (!attendee.contains("responseStatus")) attendee["responseStatus"] = "needsAction";
      drop_default(attendee, "optional", false);
    }
  }
  if (!event.contains("eventType")) event["eventType"] = "default";
}

// Works on a copy, so the caller's event keeps its times as they were written.
ordered_json render_event(const ordered_json& event, const std::string& zone) {
  ordered_json answer = event;
  for (const char* name : {"start", "end", "originalStartTime"}) {
    if (answer.contains(name)) render_moment(answer[name], zone);
  }
  return answer;
}

std::string event_html_link(const std::string& event_id, const std::string& calendar_id) {
  return "https://www.google.com/calendar/event?eid=" +
         base64url_encode(event_id + " " + shortened_calendar_id(calendar_id));
}

}  // namespace fake_google
