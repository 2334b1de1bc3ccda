/*
 * Turns Outlook event records into ordered JSON and back, and gives readers of a record one answer
 * for absent fields. Writing and reading walk the same lists of names and members with a visitor,
 * Writer or Reader, so a member is read under the name it was written with. `id` and `attendees`
 * need code of their own and are handled between those walks, which also fixes the order of the
 * keys. Reading stops with an exception at the first member of the wrong type, so a caller never
 * receives a partly filled record.
 */
#include "outlook_event.h"

#include <nlohmann/json.hpp>

#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

// Every member but `id` and `attendees`, in the record's order. One list for both directions.
template <typename Event, typename Visitor>
void visit_plain_fields(Event& event, Visitor&& visit) {
  visit("calendar_id", event.calendar_id);
  visit("source", event.source);
  visit("subject", event.subject);
  visit("location", event.location);
  visit("start_time", event.start_time);
  visit("end_time", event.end_time);
  visit("timezone", event.timezone);
  visit("all_day", event.all_day);
  visit("organizer", event.organizer);
  visit("free_busy", event.free_busy);
  visit("is_private", event.is_private);
  visit("has_reminder", event.has_reminder);
  visit("reminder_minutes", event.reminder_minutes);
  visit("category", event.category);
  visit("modified", event.modified);
  visit("is_recurring", event.is_recurring);
  visit("is_occurrence", event.is_occurrence);
  visit("rrule", event.rrule);
  visit("ical_uid", event.ical_uid);
  visit("ical_dtstart", event.ical_dtstart);
  visit("recurrence_id", event.recurrence_id);
  visit("exdates", event.exdates);
}

// The members that follow `attendees`. They form a second list because the JSON keeps insertion
// order and `attendees` has to be inserted between the two walks.
template <typename Event, typename Visitor>
void visit_trailing_fields(Event& event, Visitor&& visit) {
  visit("attendees_complete", event.attendees_complete);
  visit("cancelled", event.cancelled);
  visit("original_start", event.original_start);
  visit("original_date", event.original_date);
}

template <typename Event, typename Visitor>
void visit_attendee_fields(Event& attendee, Visitor&& visit) {
  visit("name", attendee.name);
  visit("email", attendee.email);
  visit("role", attendee.role);
  visit("status", attendee.status);
}

// For a Nullable member both overloads match, since it is an optional of an optional; the second
// is the more specialised and wins, which keeps null apart from absent.
struct Writer {
  Json& object;

  template <typename T>
  void operator()(const char* name, const std::optional<T>& field) const {
    if (field) object[name] = *field;
  }
  template <typename T>
  void operator()(const char* name, const Nullable<T>& field) const {
    if (!field) return;
    if (*field) {
      object[name] = **field;
    } else {
      object[name] = nullptr;
    }
  }
};

[[noreturn]] void wrong_type(const char* name) {
  throw AppError(std::string("Outlook event record has an unreadable ") + name + ".");
}

// Types are matched strictly, without conversion: "true" is not a bool, and 15.0 is a
// floating-point number, not an integer.
struct Reader {
  const Json& object;

  void read(const char* name, const Json& value, std::string& into) const {
    if (!value.is_string()) wrong_type(name);
    into = value.get<std::string>();
  }
  void read(const char* name, const Json& value, bool& into) const {
    if (!value.is_boolean()) wrong_type(name);
    into = value.get<bool>();
  }
  void read(const char* name, const Json& value, std::int64_t& into) const {
    if (!value.is_number_integer()) wrong_type(name);
    into = value.get<std::int64_t>();
  }
  void read(const char* name, const Json& value, std::vector<std::string>& into) const {
    if (!value.is_array()) wrong_type(name);
    // Elements go through the string overload under the list's own name, so a number or null
    // inside `exdates` is reported as `exdates`.
    for (const Json& element : value) read(name, element, into.emplace_back());
  }

  template <typename T>
  void operator()(const char* name, std::optional<T>& field) const {
    const auto found = object.find(name);
    // A plain optional has no state for null, so null is read as absent and writing the record
    // again leaves the key out.
    if (found == object.end() || found->is_null()) return;
    field.emplace();
    read(name, *found, *field);
  }
  template <typename T>
  void operator()(const char* name, Nullable<T>& field) const {
    const auto found = object.find(name);
    if (found == object.end()) return;
    // Sets the outer optional with an empty inner one, which is the state "present as null".
    // Assigning nullopt here would mean absent instead.
    field.emplace();
    if (found->is_null()) return;
    field->emplace();
    read(name, *found, **field);
  }
};

}  // namespace

std::string OutlookEvent::id_text() const {
  if (!id) return {};
  if (const auto* number = std::get_if<std::int64_t>(&*id)) return std::to_string(*number);
  return std::get<std::string>(*id);
}

std::string text_or_empty(const std::optional<std::string>& field) { return field.value_or(""); }

std::string text_or_empty(const Nullable<std::string>& field) {
  return field && *field ? **field : std::string();
}

// Views the stored string directly; a view of what text_or_empty returns would outlive its
// temporary.
std::string_view text_view(const std::optional<std::string>& field) {
  return field ? std::string_view(*field) : std::string_view();
}

std::string_view text_view(const Nullable<std::string>& field) {
  return field && *field ? std::string_view(**field) : std::string_view();
}

bool flag(const std::optional<bool>& field) { return field.value_or(false); }

Json to_json(const OutlookEvent& event) {
  Json object = Json::object();
  if (event.id) {
    std::visit([&object](const auto& value) { object["id"] = value; }, *event.id);
  }
  visit_plain_fields(event, Writer{object});
  // An empty list is still written, as [], while an absent one writes no key.
  if (event.attendees) {
    Json list = Json::array();
    for (const OutlookAttendee& attendee : *event.attendees) {
      Json entry = Json::object();
      visit_attendee_fields(attendee, Writer{entry});
      list.push_back(std::move(entry));
    }
    object["attendees"] = std::move(list);
  }
  visit_trailing_fields(event, Writer{object});
  return object;
}

OutlookEvent outlook_event_from_json(const Json& object) {
  if (!object.is_object()) throw AppError("Outlook event record is not a JSON object.");
  OutlookEvent event;
  if (const auto id = object.find("id"); id != object.end() && !id->is_null()) {
    // The JSON type decides the alternative: 42 becomes an integer and "42" stays text. The two
    // records compare unequal, though id_text() gives "42" for both.
    if (id->is_number_integer()) {
      event.id = id->get<std::int64_t>();
    } else if (id->is_string()) {
      event.id = id->get<std::string>();
    } else {
      wrong_type("id");
    }
  }
  visit_plain_fields(event, Reader{object});
  if (const auto list = object.find("attendees"); list != object.end() && !list->is_null()) {
    if (!list->is_array()) wrong_type("attendees");
    // Made before the loop so that an empty array stays a present, empty list.
    event.attendees.emplace();
    for (const Json& entry : *list) {
      if (!entry.is_object()) wrong_type("attendees");
      OutlookAttendee attendee;
      visit_attendee_fields(attendee, Reader{entry});
      event.attendees->push_back(std::move(attendee));
    }
  }
  visit_trailing_fields(event, Reader{object});
  return event;
}

}  // namespace tavrin
