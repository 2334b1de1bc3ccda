/*
 * Answers the HTTP calls for the calendar list and for events. add_calendar_routes ties methods
 * and paths to handlers, and each handler takes the same path: authorize the caller, refuse
 * unsupported parameters, validate the rest, call the CalendarStore, then wrap its JSON in a
 * response. Lists are cut into pages by page_of after the store has produced them in full.
 * Refusals leave the handlers as exceptions. The handlers keep no state of their own; what lasts
 * between requests lives in the store, the OAuth server and the knobs, which they hold by
 * reference.
 */
#include "events_api.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "calendar_store.h"
#include "google_errors.h"
#include "oauth_server.h"
#include "routes.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace fake_google {
namespace {

using nlohmann::ordered_json;

// The scopes for events alone are left out here, so a token that may read events does not thereby
// open the calendar list.
const std::vector<std::string_view> kReadCalendarListScopes = {
    kCalendarScope, "https://www.googleapis.com/auth/calendar.readonly"};
const std::vector<std::string_view> kReadEventScopes = {
    kCalendarScope, "https://www.googleapis.com/auth/calendar.readonly",
    "https://www.googleapis.com/auth/calendar.events",
    "https://www.googleapis.com/auth/calendar.events.readonly"};
const std::vector<std::string_view> kWriteEventScopes = {
    kCalendarScope, "https://www.googleapis.com/auth/calendar.events"};

// Parameters every method takes and that change nothing here but the layout of the answer.
const std::set<std::string> kGlobalParameters = {"alt", "prettyPrint", "quotaUser"};

// Who may call: a valid token with one of the scopes, within its user's quota.
struct CalendarAccess {
  // Both are references, so copies of this struct share one server and one quota, which must
  // outlive them.
  const OAuthServer& oauth;
  UserRateLimit& quota;

  TokenOwner authorize(const FakeRequest& request,
                       const std::vector<std::string_view>& scopes) const {
    // The token has to be resolved first, because the quota is counted by the email that it
    // yields.
    TokenOwner owner = oauth.authenticate(request.header("Authorization"), scopes);
    quota.admit(owner.email);
    return owner;
  }
};

// Refuses what this fake would silently answer differently from Google.
void accept_only(const FakeRequest& request, const std::set<std::string>& supported) {
  for (const auto& [name, value] : request.query) {
    if (!supported.contains(name) && !kGlobalParameters.contains(name)) {
      throw unsupported_by_fake("The parameter " + name);
    }
  }
  // The name alt is accepted above as a global parameter, so its value needs a check of its own.
  if (const auto alt = request.query_value("alt"); alt && *alt != "json") {
    throw unsupported_by_fake("alt=" + *alt);
  }
}

// An absent parameter means false. Only the exact words are taken, so "1" and "TRUE" are refused.
// Some callers drop the result and use this just to reject bad values.
bool flag(const FakeRequest& request, const std::string& name) {
  const auto value = request.query_value(name);
  if (!value || *value == "false") return false;
  if (*value == "true") return true;
  throw bad_request("Invalid boolean value: '" + *value + "'.", name);
}

// Absent and unreadable are kept apart: the first returns nothing, the second throws. A time
// without an offset, such as "2026-01-05T09:00:00", counts as unreadable.
std::optional<Instant> instant_parameter(const FakeRequest& request, const std::string& name) {
  const auto value = request.query_value(name);
  if (!value) return std::nullopt;
  const auto instant = parse_rfc3339(*value);
  if (!instant) throw bad_request("Bad Request", name);
  return instant;
}

// Returns an empty string if no zone was asked for; list_events then reports the calendar's own
// zone.
std::string zone_parameter(const FakeRequest& request) {
  const auto zone = request.query_value("timeZone").value_or("");
  if (!zone.empty() && !is_known_time_zone(zone)) throw bad_request("Invalid time zone", "timeZone");
  return zone;
}

// Only validates. Neither value is passed on, so notification settings have no effect on what the
// handlers do next.
void check_send_updates(const FakeRequest& request) {
  const auto value = request.query_value("sendUpdates");
  if (value && *value != "all" && *value != "externalOnly" && *value != "none") {
    throw bad_request("Invalid value for: sendUpdates", "sendUpdates");
  }
  flag(request, "sendNotifications");
}

// "name=value" filters of privateExtendedProperty and sharedExtendedProperty.
std::vector<std::pair<std::string, std::string>> property_filters(const FakeRequest& request,
                                                                  const std::string& name) {
  std::vector<std::pair<std::string, std::string>> filters;
  // The parameter may be repeated, and each occurrence becomes a filter of its own.
  const auto [begin, end] = request.query.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    const auto equals = it->second.find('=');
    // Splits at the first equals sign, so "a=b=c" means the name a with the value "b=c". An empty
    // value is allowed, an empty name is not.
    if (equals == std::string::npos || equals == 0) throw bad_request("Bad Request", name);
    filters.emplace_back(it->second.substr(0, equals), it->second.substr(equals + 1));
  }
  return filters;
}

// One slice of a list. A missing token tells the client that this is the last page.
struct Page {
  std::vector<ordered_json> items;
  std::optional<std::string> next_page_token;
};

// Page tokens are opaque to clients: an offset bound to the query it was issued for, so that a
// token is refused with any other query, as Google refuses it.
std::string query_fingerprint(const FakeRequest& request) {
  // The path is included, so a token from one calendar fails on another. pageToken is skipped
  // because the first request has none, and maxResults so that a client may change the page size
  // midway.
  std::string text = request.path;
  for (const auto& [name, value] : request.query) {
    if (name != "pageToken" && name != "maxResults" && name != "prettyPrint") {
      text += "\n" + name + "=" + value;
    }
  }
  return tavrin::sha256_hex(text).substr(0, 16);
}

// Takes the whole list and moves one slice out of it. With 600 items and a size of 250, the pages
// start at 0, 250 and 500; the last holds 100 items and carries no token. The offset counts into
// the list built for the current request, so the list's order must be the same from page to page.
Page page_of(std::vector<ordered_json> items, const FakeRequest& request, int default_size,
             int largest_size, const ApiKnobs& knobs) {
  int size = default_size;
  if (const auto asked = request.query_value("maxResults")) {
    const auto number = tavrin::parse_integer(*asked);
    if (!number || *number < 1) {
      throw bad_request("Invalid value '" + *asked + "'. Values must be within the range: [1, " +
                            std::to_string(largest_size) + "]",
                        "maxResults");
    }
    // Too large a number is lowered, not refused: 5000 becomes 2500 for events. The minimum is
    // taken in 64 bits, before the cast could cut the value.
    size = static_cast<int>(std::min<std::int64_t>(*number, largest_size));
  }
  // The cap can only make pages smaller, and zero or less switches it off. It is read anew for
  // each request.
  if (const int cap = knobs.max_page_size.load(); cap > 0) size = std::min(size, cap);

  const std::string fingerprint = query_fingerprint(request);
  std::size_t offset = 0;
  if (const auto token = request.query_value("pageToken")) {
    std::string decoded;
    // A decoded token reads like "250|" followed by the fingerprint. Text that fails to decode or
    // has no bar leaves number empty, and the test below then stops before it uses bar.
    const auto bar = base64url_decode(*token, decoded) ? decoded.find('|') : std::string::npos;
    const auto number =
        bar == std::string::npos ? std::nullopt : tavrin::parse_integer(decoded.substr(0, bar));
    if (!number || *number < 0 || decoded.substr(bar + 1) != fingerprint) {
      throw bad_request("Invalid page token value.", "pageToken");
    }
    offset = static_cast<std::size_t>(*number);
  }
  Page page;
  const std::size_t end = std::min(items.size(), offset + static_cast<std::size_t>(size));
  // If the list has become shorter than the offset, the loop does not run and the client gets an
  // empty last page.
  for (std::size_t i = std::min(offset, items.size()); i < end; ++i) {
    page.items.push_back(std::move(items[i]));
  }
  // Moving items out leaves the vector's size unchanged, so it still tells whether more follow.
  if (end < items.size()) {
    page.next_page_token = base64url_encode(std::to_string(end) + "|" + fingerprint);
  }
  return page;
}

// The position in the list is the rank, so the order of the roles matters: minAccessRole=writer
// has rank 2 and keeps writer and owner. It ranks the entries' own roles too, so a role added to
// the store must also be added here.
int access_rank(const std::string& role) {
  static const std::vector<std::string> kRoles = {"freeBusyReader", "reader", "writer", "owner"};
  const auto found = std::find(kRoles.begin(), kRoles.end(), role);
  if (found == kRoles.end()) throw bad_request("Invalid value for: minAccessRole", "minAccessRole");
  return static_cast<int>(found - kRoles.begin());
}

FakeResponse list_calendars(const CalendarAccess& access, const CalendarStore& calendars,
                            const ApiKnobs& knobs, const FakeRequest& request) {
  const auto owner = access.authorize(request, kReadCalendarListScopes);
  accept_only(request, {"maxResults", "pageToken", "minAccessRole", "showDeleted", "showHidden"});
  // Checked, though no calendar is deleted or hidden here.
  flag(request, "showDeleted");
  flag(request, "showHidden");
  auto entries = calendars.calendar_list(owner.email);
  if (const auto role = request.query_value("minAccessRole")) {
    const int least = access_rank(*role);
    std::erase_if(entries, [&](const ordered_json& entry) {
      return access_rank(entry["accessRole"].get<std::string>()) < least;
    });
  }
  // Filtering comes before paging, so that pages are filled and offsets count only the entries
  // that remain.
  Page page = page_of(std::move(entries), request, 100, 250, knobs);
  ordered_json answer{{"kind", "calendar#calendarList"},
                      {"etag", "\"" + query_fingerprint(request) + "\""}};
  if (page.next_page_token) answer["nextPageToken"] = *page.next_page_token;
  answer["items"] = std::move(page.items);
  return json_answer(request, answer);
}

// Gathers and checks all the filters before the store is asked, so a bad parameter never reaches
// it. The two time limits are compared only if both are given, and equal ones are refused as an
// empty range.
EventQuery event_query(const FakeRequest& request) {
  EventQuery query;
  query.time_min = instant_parameter(request, "timeMin");
  query.time_max = instant_parameter(request, "timeMax");
  if (query.time_min && query.time_max && *query.time_max <= *query.time_min) {
    throw time_range_empty("timeMax");
  }
  query.single_events = flag(request, "singleEvents");
  query.show_deleted = flag(request, "showDeleted");
  query.private_properties = property_filters(request, "privateExtendedProperty");
  query.shared_properties = property_filters(request, "sharedExtendedProperty");
  query.order_by = request.query_value("orderBy").value_or("");
  if (!query.order_by.empty() && query.order_by != "startTime" && query.order_by != "updated") {
    throw bad_request("Invalid value for: orderBy", "orderBy");
  }
  // Without singleEvents a series is not split into its instances, so ordering by start time is
  // refused.
  if (query.order_by == "startTime" && !query.single_events) {
    throw bad_request("The requested ordering is not available for the particular query.",
                      "orderBy");
  }
  query.response_zone = zone_parameter(request);
  return query;
}

FakeResponse list_events(const CalendarAccess& access, const CalendarStore& calendars,
                         const ApiKnobs& knobs, const FakeRequest& request) {
  const auto owner = access.authorize(request, kReadEventScopes);
  accept_only(request, {"timeMin", "timeMax", "singleEvents", "showDeleted", "maxResults",
                        "pageToken", "privateExtendedProperty", "sharedExtendedProperty",
                        "orderBy", "timeZone", "maxAttendees", "alwaysIncludeEmail",
                        "showHiddenInvitations"});
  flag(request, "showHiddenInvitations");
  const EventQuery query = event_query(request);
  EventListing listing =
      calendars.list_events(Actor::of(owner.email), request.path_params[0], query);
  Page page = page_of(std::move(listing.items), request, 250, 2500, knobs);
  // Only the items were moved out of the listing, so its calendar can still be read.
  const auto& calendar = listing.calendar;
  ordered_json answer{{"kind", "calendar#events"},
                      {"etag", calendar.etag},
                      {"summary", calendar.summary},
                      {"updated", calendar.updated},
                      {"timeZone", query.response_zone.empty() ? calendar.time_zone
                                                               : query.response_zone},
                      {"accessRole", calendar.access_role},
                      {"defaultReminders", ordered_json::array()}};
  if (page.next_page_token) answer["nextPageToken"] = *page.next_page_token;
  answer["items"] = std::move(page.items);
  return json_answer(request, answer);
}

// Repeats the event's etag as a header, for clients to send back in If-None-Match or If-Match. The
// event must therefore carry a string etag.
FakeResponse event_answer(const FakeRequest& request, const ordered_json& event) {
  FakeResponse response = json_answer(request, event);
  response.headers.emplace_back("ETag", event["etag"].get<std::string>());
  return response;
}

FakeResponse get_event(const CalendarAccess& access, const CalendarStore& calendars,
                       const FakeRequest& request) {
  const auto owner = access.authorize(request, kReadEventScopes);
  accept_only(request, {"timeZone", "maxAttendees", "alwaysIncludeEmail"});
  const auto event = calendars.get_event(Actor::of(owner.email), request.path_params[0],
                                         request.path_params[1], zone_parameter(request));
  // A client that already holds this version gets a 304 without a body. The event is still loaded
  // first, as its etag is needed for the comparison, so a failing lookup is reported as usual.
  if (request.header("If-None-Match") == event["etag"].get<std::string>()) {
    return {304, "", "", {{"ETag", event["etag"].get<std::string>()}}};
  }
  return event_answer(request, event);
}

// Shared by insert, update and patch; delete and move accept fewer and list their own.
const std::set<std::string> kWriteParameters = {"sendUpdates", "sendNotifications",
                                                "conferenceDataVersion", "maxAttendees",
                                                "supportsAttachments"};

FakeResponse insert_event(const CalendarAccess& access, CalendarStore& calendars,
                          const FakeRequest& request) {
  const auto owner = access.authorize(request, kWriteEventScopes);
  accept_only(request, kWriteParameters);
  // Comes before the store is called, so a refused parameter leaves the calendar unchanged. The
  // other writing handlers keep the same order.
  check_send_updates(request);
  return event_answer(request, calendars.insert_event(Actor::of(owner.email),
                                                      request.path_params[0],
                                                      request.json_body()));
}

// Serves both PUT and PATCH, the two methods it is registered for; whatever is not PUT is handled
// as a patch. The If-Match header goes to the store, which gets it together with the new content.
FakeResponse change_event(const CalendarAccess& access, CalendarStore& calendars,
                          const FakeRequest& request) {
  const auto owner = access.authorize(request, kWriteEventScopes);
  // A copy, because the shared set must not gain the extra name for insert_event.
  auto parameters = kWriteParameters;
  parameters.insert("alwaysIncludeEmail");
  accept_only(request, parameters);
  check_send_updates(request);
  const auto actor = Actor::of(owner.email);
  const auto& calendar_id = request.path_params[0];
  const auto& event_id = request.path_params[1];
  const auto if_match = request.header("If-Match");
  if (request.method == "PUT") {
    return event_answer(request, calendars.update_event(actor, calendar_id, event_id,
                                                        request.json_body(), if_match));
  }
  return event_answer(request, calendars.patch_event(actor, calendar_id, event_id,
                                                     request.json_body(), if_match));
}

FakeResponse delete_event(const CalendarAccess& access, CalendarStore& calendars,
                          const FakeRequest& request) {
  const auto owner = access.authorize(request, kWriteEventScopes);
  accept_only(request, {"sendUpdates", "sendNotifications"});
  check_send_updates(request);
  calendars.delete_event(Actor::of(owner.email), request.path_params[0], request.path_params[1],
                         request.header("If-Match"));
  // A successful delete answers 204, which by the rules of HTTP has no body.
  return {204, "", "", {}};
}

FakeResponse move_event(const CalendarAccess& access, CalendarStore& calendars,
                        const FakeRequest& request) {
  const auto owner = access.authorize(request, kWriteEventScopes);
  accept_only(request, {"destination", "sendUpdates", "sendNotifications"});
  check_send_updates(request);
  const auto destination = request.query_value("destination");
  // An empty destination is refused like a missing one, before the store is asked to move
  // anything.
  if (!destination || destination->empty()) throw required_field("Required parameter: destination");
  return event_answer(request, calendars.move_event(Actor::of(owner.email), request.path_params[0],
                                                    request.path_params[1], *destination));
}

}  // namespace

// The handlers outlive this call, so access, a local variable, is captured by copy. The store, the
// knobs and the OAuth server are still reached by reference and must live as long as the routes
// do.
void add_calendar_routes(Routes& routes, const OAuthServer& oauth, CalendarStore& calendars,
                         ApiKnobs& knobs) {
  const CalendarAccess access{oauth, knobs.rate_limit};
  // The groups supply path_params in order: calendar id first, then event id. Neither can contain
  // a slash, which keeps the "/move" path apart from an event's own.
  const std::string events = "/calendar/v3/calendars/([^/]+)/events";
  const std::string event = events + "/([^/]+)";
  routes.add("GET", "/calendar/v3/users/me/calendarList", [&, access](const FakeRequest& request) {
    return list_calendars(access, calendars, knobs, request);
  });
  routes.add("GET", events, [&, access](const FakeRequest& request) {
    return list_events(access, calendars, knobs, request);
  });
  routes.add("POST", events, [&, access](const FakeRequest& request) {
    return insert_event(access, calendars, request);
  });
  routes.add("GET", event, [&, access](const FakeRequest& request) {
    return get_event(access, calendars, request);
  });
  // One handler for two routes; change_event tells them apart by the request's method.
  const auto change = [&, access](const FakeRequest& request) {
    return change_event(access, calendars, request);
  };
  routes.add("PUT", event, change);
  routes.add("PATCH", event, change);
  routes.add("DELETE", event, [&, access](const FakeRequest& request) {
    return delete_event(access, calendars, request);
  });
  routes.add("POST", event + "/move", [&, access](const FakeRequest& request) {
    return move_event(access, calendars, request);
  });
}

}  // namespace fake_google
