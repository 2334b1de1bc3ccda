// The Outlook event record: the one shape in which an Outlook event, or one instance of a
// recurring series, travels through the backend. Two producers fill it (the classic Outlook
// reader and the New Outlook reader process); everything after them only reads it. A field a
// producer does not fill is absent, and a consumer reads an absent field as empty text, false or
// null: the *_or_empty / flag helpers below are the one place that rule lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin {

// A member that can be absent, present as null, or present with a value.
template <typename T>
using Nullable = std::optional<std::optional<T>>;

// Classic Outlook's scripting id (an integer), or text: "hx:" ids of New Outlook, occurrence ids
// "<master>_occ_<YYYYMMDD>", or a legacy id that is not a whole number.
using OutlookEventId = std::variant<std::int64_t, std::string>;

struct OutlookAttendee {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> role;
  std::optional<std::string> status;

  bool operator==(const OutlookAttendee&) const = default;
};

struct OutlookEvent {
  std::optional<OutlookEventId> id;
  std::optional<std::int64_t> calendar_id;
  std::optional<std::string> source;
  std::optional<std::string> subject;
  std::optional<std::string> location;
  std::optional<std::string> start_time;
  std::optional<std::string> end_time;
  Nullable<std::string> timezone;
  std::optional<bool> all_day;
  std::optional<std::string> organizer;
  std::optional<std::string> free_busy;
  std::optional<bool> is_private;
  std::optional<bool> has_reminder;
  std::optional<std::int64_t> reminder_minutes;
  std::optional<std::string> category;
  std::optional<std::string> modified;
  std::optional<bool> is_recurring;
  std::optional<bool> is_occurrence;
  Nullable<std::string> rrule;
  Nullable<std::string> ical_uid;
  Nullable<std::string> ical_dtstart;
  // Classic only, as iCalendar times that keep their zone (ical_fragments.h): a changed
  // occurrence's original start, and the deleted occurrences of a series.
  Nullable<std::string> recurrence_id;
  std::optional<std::vector<std::string>> exdates;
  std::optional<std::vector<OutlookAttendee>> attendees;
  std::optional<bool> attendees_complete;
  std::optional<bool> cancelled;
  Nullable<std::string> original_start;
  Nullable<std::string> original_date;

  bool operator==(const OutlookEvent&) const = default;

  // The id as text ("" when absent): the key of mappings and cache rows.
  std::string id_text() const;
};

// Absent and null read as "".
std::string text_or_empty(const std::optional<std::string>& field);
std::string text_or_empty(const Nullable<std::string>& field);
// The same without a copy, for comparisons and look-ups: valid while the field is.
std::string_view text_view(const std::optional<std::string>& field);
std::string_view text_view(const Nullable<std::string>& field);
// Absent reads as false.
bool flag(const std::optional<bool>& field);

// JSON object with the present members only, in the record's field order; a present null stays
// null. Attendee records likewise.
nlohmann::ordered_json to_json(const OutlookEvent& event);
// Reads the members it knows and ignores the rest. Throws AppError naming the member when one has
// the wrong type.
OutlookEvent outlook_event_from_json(const nlohmann::ordered_json& object);

}  // namespace tavrin
