// Event resources as Google checks, completes and renders them: the base32hex rule for ids,
// the start/end and reminder checks, the members Google manages itself, and the default values
// it leaves out of its answers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "event_time.h"

namespace fake_google {

// Where an event lies in time: all-day events span from midnight to midnight in the calendar's
// zone; `end` is exclusive.
struct EventSpan {
  Instant start;
  Instant end;
  bool all_day = false;
};

// base32hex (lower-case a-v and digits), 5 to 1024 characters.
bool is_valid_event_id(std::string_view id);

// The members of a client's body that a client may write: the ones Google manages (etag,
// created, htmlLink, organizer, …) are dropped. `keep_people` keeps creator and organizer, for
// events that the admin API puts in as made by someone else.
nlohmann::ordered_json writable_members(const nlohmann::ordered_json& body, bool keep_people);

// Checks an event as it would be stored and returns its span; throws GoogleApiError with
// Google's reasons otherwise.
EventSpan check_event(const nlohmann::ordered_json& event, const std::string& calendar_zone);

// Drops the members that hold Google's defaults and fills in the ones Google always answers
// (status, reminders, eventType, attendees' responseStatus).
void normalise_event(nlohmann::ordered_json& event);

// The event as answered: timed start and end rendered in `zone` with its offset, the written
// `timeZone` kept.
nlohmann::ordered_json render_event(const nlohmann::ordered_json& event, const std::string& zone);

// Google's web link of an event: base64url of "<event id> <calendar id>", with the calendar
// domains shortened the way Google does.
std::string event_html_link(const std::string& event_id, const std::string& calendar_id);

}  // namespace fake_google
