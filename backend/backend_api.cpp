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
// Outlook's part of /state may be this old; /outlook/status always asks afresh.
constexpr std::chrono::seconds STATE_OUTLOOK_MAX_AGE{2};

Json open_outlook(OutlookCalendar& outlook) {
  try {
    outlook.open_outlook();
  } catch (const AppError& error) {
    throw AppError::bad_request(error.what());
  }
  return Json{{"ok", true}};
}

Json outlook_calendars(OutlookCalendar& outlook) {
  const OutlookStatus status = outlook.detect_outlook();
  if (!status.installed) throw AppError::not_found("Microsoft Outlook is not installed.");
  if (!status.calendar_accessible) {
    throw AppError::unavailable(status.error.value_or(status.message));
  }
  std::vector<OutlookCalendarRecord> calendars;
  try {
    calendars = outlook.list_calendars();
  } catch (const AppError& error) {
    throw AppError::unavailable(error.what());
  }
  Json records = Json::array();
  for (const OutlookCalendarRecord& calendar : calendars) records.push_back(to_json(calendar));
  return records;
}

// The log lines, the largest part, are the activity log's shared text.
JsonPieces state_snapshot(ApiState& state, OutlookStatusCache& outlook) {
  const std::vector<GoogleAccountRecord> accounts = state.accounts().list_accounts();
  Json snapshot{{"google", api::google_status(accounts)},
                {"google_accounts", api::account_records(state, accounts)}};
  api::add_job_records(state, snapshot);
  snapshot["outlook"] = to_json(outlook.get());
  return with_last_member(snapshot, "logs", state.activity_log().newest_json(STATE_LOG_LINES));
}

void add_outlook_endpoints(HttpFrame& frame, OutlookCalendar& outlook) {
  frame.add_route("GET", "/outlook/status",
                  [&outlook](const HttpRequest&) { return to_json(outlook.detect_outlook()); });
  frame.add_route("POST", "/outlook/open",
                  [&outlook](const HttpRequest&) { return open_outlook(outlook); });
  frame.add_route("GET", "/outlook/calendars",
                  [&outlook](const HttpRequest&) { return outlook_calendars(outlook); });
}

}  // namespace

void add_api_endpoints(HttpFrame& frame, ApiState& state, OutlookCalendar& outlook,
                       OutlookWindowSource& outlook_window) {
  add_outlook_endpoints(frame, outlook);
  api::add_google_endpoints(frame, state);
  api::add_sync_pair_endpoints(frame, state);
  api::add_calendar_endpoints(frame, state, outlook_window);
  const auto outlook_status = std::make_shared<OutlookStatusCache>(
      [&outlook] { return outlook.detect_outlook(); }, STATE_OUTLOOK_MAX_AGE);
  frame.add_pieces_route("GET", "/state", [&state, outlook_status](const HttpRequest&) {
    return state_snapshot(state, *outlook_status);
  });
  // The first asking of Outlook's tools takes long enough to hold up every poll of /state that
  // comes while it runs; it is made while the interface is still loading.
  frame.on_start([outlook_status] { outlook_status->prefetch(); });
  frame.on_stop([outlook_status] { outlook_status->wait_for_refresh(); });
}

}  // namespace tavrin
