// The local HTTP API: the declaration of every endpoint in order, the Outlook endpoints and the
// state snapshot. The job, calendar and Google endpoints live in backend_api_*.cpp.
#include "backend_api.h"

#include <memory>

#include "api_state.h"
#include "backend_api_parts.h"
#include "http_frame.h"
#include "log_utils.h"
#include "outlook_calendar.h"
#include "outlook_status_cache.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using api::Json;

constexpr std::int64_t STATE_LOG_LINES = 200;
// What the service shows of Outlook may be this old, unless the user asks to check again.
constexpr std::chrono::seconds OUTLOOK_LISTING_MAX_AGE{2};

Json open_outlook(OutlookCalendar& outlook) {
  try {
    outlook.open_outlook();
  } catch (const AppError& error) {
    throw AppError::bad_request(error.what());
  }
  return Json{{"ok", true}};
}

// "Check again" and "Refresh from Outlook" ask with `?refresh=1`: the user has just changed
// something in Outlook and must not be shown what was kept from before.
OutlookListing outlook_listing(OutlookStatusCache& outlook, const HttpRequest& request) {
  return request.query_value("refresh") == "1" ? outlook.renew() : outlook.get();
}

Json outlook_calendars(const OutlookListing& listing) {
  const OutlookStatus& status = listing.status;
  if (!status.installed) throw AppError::not_found("Microsoft Outlook is not installed.");
  if (!status.calendar_accessible) {
    throw AppError::unavailable(status.error.value_or(status.message));
  }
  Json records = Json::array();
  for (const OutlookCalendarRecord& calendar : listing.calendars) {
    records.push_back(to_json(calendar));
  }
  return records;
}

// The log lines, the largest part, are the activity log's shared text.
JsonPieces state_snapshot(ApiState& state, OutlookStatusCache& outlook) {
  const std::vector<GoogleAccountRecord> accounts = state.accounts().list_accounts();
  Json snapshot{{"google", api::google_status(accounts)},
                {"google_accounts", api::account_records(state, accounts)}};
  api::add_job_records(state, snapshot);
  snapshot["outlook"] = to_json(outlook.get().status);
  return with_last_member(snapshot, "logs", state.activity_log().newest_json(STATE_LOG_LINES));
}

void add_outlook_endpoints(HttpFrame& frame, OutlookCalendar& outlook,
                           const std::shared_ptr<OutlookStatusCache>& listing) {
  frame.add_route("GET", "/outlook/status", [listing](const HttpRequest& request) {
    return to_json(outlook_listing(*listing, request).status);
  });
  frame.add_route("POST", "/outlook/open",
                  [&outlook](const HttpRequest&) { return open_outlook(outlook); });
  frame.add_route("GET", "/outlook/calendars", [listing](const HttpRequest& request) {
    return outlook_calendars(outlook_listing(*listing, request));
  });
}

}  // namespace

void add_api_endpoints(HttpFrame& frame, ApiState& state, OutlookCalendar& outlook,
                       OutlookWindowSource& outlook_window) {
  const auto outlook_status = std::make_shared<OutlookStatusCache>(
      [&outlook] { return outlook.detect_outlook_with_calendars(); }, OUTLOOK_LISTING_MAX_AGE);
  add_outlook_endpoints(frame, outlook, outlook_status);
  api::add_google_endpoints(frame, state);
  api::add_sync_pair_endpoints(frame, state);
  api::add_calendar_endpoints(frame, state, outlook_window);
  frame.add_pieces_route("GET", "/state", [&state, outlook_status](const HttpRequest&) {
    return state_snapshot(state, *outlook_status);
  });
  // The first asking of Outlook's tools takes long enough to hold up every poll of /state that
  // comes while it runs; it is made while the interface is still loading.
  frame.on_start([outlook_status] { outlook_status->prefetch(); });
  frame.on_stop([outlook_status] { outlook_status->wait_for_refresh(); });
}

}  // namespace tavrin
