// The calendar view endpoints of the local API: the cached events of the jobs, the refresh from
// Outlook, and hiding or unhiding one event.
#include <algorithm>

#include "api_state.h"
#include "backend_api_parts.h"
#include "calendar_payload.h"
#include "calendar_view.h"
#include "config_store.h"
#include "google_calendar.h"
#include "http_frame.h"
#include "sync_db.h"
#include "util/app_error.h"

namespace tavrin::api {
namespace {

struct CalendarQuery {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::optional<std::string> pair_id;
};

CalendarQuery calendar_query(const HttpRequest& request) {
  return {request.query_value("start"), request.query_value("end"), request.query_value("pair_id")};
}

Json job_summary(const SyncPair& pair) {
  const Json record = sync_pair_to_json(pair);
  Json summary = Json::object();
  for (const char* name : {"id", "name", "enabled", "outlook_calendar_id", "google_calendar_id",
                           "google_account_id", "last_sync", "days_back", "days_ahead"}) {
    summary[name] = record.at(name);
  }
  return summary;
}

std::vector<SyncPair> selected_pairs(ApiState& state, const std::optional<std::string>& pair_id) {
  std::vector<SyncPair> pairs = state.config().list_pairs();
  if (pair_id) std::erase_if(pairs, [&](const SyncPair& pair) { return pair.id != *pair_id; });
  return pairs;
}

std::vector<std::string> ids_of(const std::vector<SyncPair>& pairs) {
  std::vector<std::string> ids;
  for (const SyncPair& pair : pairs) ids.push_back(pair.id);
  return ids;
}

// Reads only the cache: the events of the selected jobs that overlap [start, end), then the jobs
// and `more` members. The events' text is the cache's, shared; the rest is small.
JsonPieces calendar_payload(ApiState& state, CalendarPayloadCache& cache,
                            const CalendarQuery& query, Json more = Json::object()) {
  const std::vector<SyncPair> pairs = selected_pairs(state, query.pair_id);
  Json rest = Json::object();
  rest["pairs"] = Json::array();
  for (const SyncPair& pair : pairs) rest["pairs"].push_back(job_summary(pair));
  for (auto& member : more.items()) rest[member.key()] = std::move(member.value());
  // {"events":[...],"pairs":[...],...}: the rest's own text without its opening brace.
  const std::string rest_text = rest.dump(-1, ' ', false, Json::error_handler_t::replace);
  return {{std::make_shared<const std::string>(R"({"events":)"),
           cache.events_json(state.db(), ids_of(pairs), query.start, query.end),
           std::make_shared<const std::string>("," + rest_text.substr(1))}};
}

JsonPieces refreshed_payload(ApiState& state, CalendarPayloadCache& cache,
                             OutlookWindowSource& outlook_window, const CalendarQuery& query) {
  Json refreshed = Json::array();
  Json errors = Json::object();
  {
    const auto lock = state.try_lock_sync();
    if (!lock.owns_lock()) throw AppError::conflict(SYNC_RUNNING);
    const LogFunction log = [&state](const std::string& line) { state.log(line); };
    for (const SyncPair& pair : selected_pairs(state, query.pair_id)) {
      if (!pair.outlook_calendar_id) continue;
      try {
        const std::size_t count = refresh_pair_cache(state.db(), pair, outlook_window, log);
        refreshed.push_back(pair.id);
        state.log("Calendar view refreshed for pair " + pair.id + ": " + std::to_string(count) +
                  " events from Outlook");
      } catch (const std::exception& error) {
        errors[pair.id] = error.what();
        state.log("Calendar view refresh failed for pair " + pair.id + ": " + error.what());
      }
    }
    state.release_working_memory();
  }
  return calendar_payload(state, cache, query,
                          {{"refreshed", std::move(refreshed)}, {"errors", std::move(errors)}});
}

// The job's Google client for a hide, or none (logged) when it cannot be had: the hide goes on.
std::shared_ptr<GoogleCalendar> hide_client(ApiState& state, const SyncPair& pair) {
  try {
    return state.accounts().resolve_client_for_pair(pair.google_account_id,
                                                    pair.google_calendar_id);
  } catch (const std::exception& error) {
    state.log("Hide: Google client unavailable for pair " + pair.id + ": " + error.what());
    return nullptr;
  }
}

// Hiding an event removes its Google copy, so it must not run beside a sync: a mapped copy's hide
// is refused while one runs. An unmapped event may still have a copy that a lost insert answer
// left untracked; it is looked for when no sync runs, and otherwise the event is only marked.
// Unhiding is a mark in the database.
Json hidden_event(ApiState& state, const HttpRequest& request, bool hidden) {
  const std::string pair_id = request.path_param("pair_id");
  const std::string outlook_id = request.path_param("outlook_id");
  const std::optional<SyncPair> pair = state.config().get_pair(pair_id);
  if (!pair) throw AppError::not_found("Sync pair not found");
  if (!state.db().get_cached_event(pair_id, outlook_id)) {
    throw AppError::not_found("Event is not in the calendar cache. Refresh and try again.");
  }
  const LogFunction log = [&state](const std::string& line) { state.log(line); };
  std::optional<Json> event;
  if (hidden) {
    const auto lock = state.try_lock_sync();
    if (!lock.owns_lock() && state.db().get_mapping(outlook_id, pair_id)) {
      throw AppError::conflict(SYNC_RUNNING);
    }
    const std::shared_ptr<GoogleCalendar> client =
        lock.owns_lock() ? hide_client(state, *pair) : nullptr;
    event = set_event_hidden(state.db(), *pair, outlook_id, true, client.get(), log);
  } else {
    event = set_event_hidden(state.db(), *pair, outlook_id, false, nullptr, log);
  }
  return Json{{"event", event ? std::move(*event) : Json(nullptr)}};
}

}  // namespace

void add_calendar_endpoints(HttpFrame& frame, ApiState& state,
                            OutlookWindowSource& outlook_window) {
  const auto cache = std::make_shared<CalendarPayloadCache>();
  frame.add_pieces_route("GET", "/calendar/events", [&state, cache](const HttpRequest& request) {
    return calendar_payload(state, *cache, calendar_query(request));
  });
  frame.add_pieces_route(
      "POST", "/calendar/refresh", [&state, &outlook_window, cache](const HttpRequest& request) {
        return refreshed_payload(state, *cache, outlook_window, calendar_query(request));
      });
  // The Outlook id takes the whole rest of the path up to the final "/hide": ids may hold "/".
  frame.add_route(
      "POST", "/calendar/events/{pair_id}/{outlook_id:path}/hide",
      [&state](const HttpRequest& request) { return hidden_event(state, request, true); });
  frame.add_route(
      "DELETE", "/calendar/events/{pair_id}/{outlook_id:path}/hide",
      [&state](const HttpRequest& request) { return hidden_event(state, request, false); });
}

}  // namespace tavrin::api
