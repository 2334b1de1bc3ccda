/*
 * Converts a native snapshot to ordered JSON and back. The writing and reading halves share their
 * member names as plain string literals, so a renamed or added member has to change in both.
 * Reading is strict: a missing or mistyped member raises AppError and no partly filled snapshot is
 * returned, while unknown members are ignored. Each event is handed to its own conversion
 * function, and calendars are converted here.
 */
#include "native_snapshot.h"

#include <nlohmann/json.hpp>

#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

// Turns both ways of failing, absence and a wrong type, into an AppError that names the member but
// not its value.
template <typename T>
T member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) throw AppError(std::string("Native snapshot lacks ") + name + ".");
  try {
    // Number kinds convert into each other, so 2.5 read as an integer gives 2, but text such as
    // "2" throws.
    return found->get<T>();
  } catch (const nlohmann::json::exception&) {
    throw AppError(std::string("Native snapshot has an unreadable ") + name + ".");
  }
}

// Returns a reference into `object`, not a copy, so it is valid only while `object` lives
// unchanged. An empty array passes; null does not.
const Json& array_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_array()) {
    throw AppError(std::string("Native snapshot has no list of ") + name + ".");
  }
  return *found;
}

NativeCalendar calendar_from_json(const Json& object) {
  // Without this check a non-object, such as a number, would be reported as lacking "id".
  if (!object.is_object()) throw AppError("Native snapshot has an unreadable calendar.");
  NativeCalendar calendar;
  calendar.id = member<std::int64_t>(object, "id");
  calendar.name = member<std::string>(object, "name");
  calendar.account = member<std::string>(object, "account");
  calendar.event_count = member<std::int64_t>(object, "event_count");
  calendar.source = member<std::string>(object, "source");
  // The one member that may be absent or null; both leave the optional empty, whereas an empty
  // string still counts as an error.
  if (const auto error = object.find("error"); error != object.end() && !error->is_null()) {
    calendar.error = member<std::string>(object, "error");
  }
  calendar.cache_start = member<std::string>(object, "cache_start");
  calendar.cache_end = member<std::string>(object, "cache_end");
  calendar.range_cached = member<bool>(object, "range_cached");
  calendar.view_state = member<std::int64_t>(object, "view_state");
  calendar.read_access = member<std::int64_t>(object, "read_access");
  return calendar;
}

}  // namespace

Json to_json(const NativeCalendar& calendar) {
  Json object = Json::object();
  object["id"] = calendar.id;
  object["name"] = calendar.name;
  object["account"] = calendar.account;
  object["event_count"] = calendar.event_count;
  object["source"] = calendar.source;
  // The key is written even without an error, as null, which the reader accepts.
  object["error"] = calendar.error ? Json(*calendar.error) : Json(nullptr);
  object["cache_start"] = calendar.cache_start;
  object["cache_end"] = calendar.cache_end;
  object["range_cached"] = calendar.range_cached;
  object["view_state"] = calendar.view_state;
  object["read_access"] = calendar.read_access;
  return object;
}

Json to_json(const NativeSnapshot& snapshot) {
  // Starting from an explicit array makes an empty list print as [] instead of null, which
  // array_member would reject.
  Json calendars = Json::array();
  for (const NativeCalendar& calendar : snapshot.calendars) calendars.push_back(to_json(calendar));
  Json events = Json::array();
  for (const OutlookEvent& event : snapshot.events) events.push_back(to_json(event));
  Json object = Json::object();
  object["schema"] = snapshot.schema;
  object["migrated"] = snapshot.migrated;
  object["calendars"] = std::move(calendars);
  object["events"] = std::move(events);
  object["generation"] = snapshot.generation;
  object["captured_at"] = snapshot.captured_at;
  return object;
}

NativeSnapshot native_snapshot_from_json(const Json& document) {
  if (!document.is_object()) throw AppError("Native snapshot is not a JSON object.");
  NativeSnapshot snapshot;
  snapshot.schema = member<int>(document, "schema");
  snapshot.migrated = member<bool>(document, "migrated");
  // List order is kept, and one unreadable calendar fails the whole snapshot.
  for (const Json& calendar : array_member(document, "calendars")) {
    snapshot.calendars.push_back(calendar_from_json(calendar));
  }
  for (const Json& event : array_member(document, "events")) {
    snapshot.events.push_back(outlook_event_from_json(event));
  }
  snapshot.generation = member<std::int64_t>(document, "generation");
  snapshot.captured_at = member<std::string>(document, "captured_at");
  return snapshot;
}

}  // namespace tavrin
