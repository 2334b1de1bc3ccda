// The Google endpoints of the local API: account status and records, the sign-in (connect job),
// disconnection and the calendar list.
#include <algorithm>

#include "api_state.h"
#include "backend_api_parts.h"
#include "http_frame.h"
#include "util/app_error.h"

namespace tavrin::api {
namespace {

// Without an id the sign-in is not tied to an account, as for `/google/accounts/connect`; the
// reconnect endpoint passes the id from its path. The answer is the state at the start, and later
// states are read from `/google/accounts/connect/status`.
Json connect_answer(ApiState& state, std::optional<std::string> account_id = std::nullopt) {
  return to_json(state.start_google_connect(std::move(account_id)));
}

Json disconnect_all(ApiState& state) {
  state.log("Disconnecting all Google accounts");
  for (const GoogleAccountRecord& account : state.accounts().list_accounts()) {
    state.accounts().disconnect_account(account.id);
  }
  // A fixed answer, reached only when no disconnection threw; an exception leaves the loop at
  // once, and the accounts after it are not tried.
  return Json{{"connected", false}};
}

std::int64_t countable_jobs(ApiState& state, const std::string& account_id) {
  try {
    return state.job_count(account_id);
  } catch (const AppError& error) {
    // Only an expected refusal counts as zero jobs, so the account is still listed. Unexpected
    // errors, and exceptions other than AppError, fail the whole request.
    if (error.is_unexpected()) throw;
    return 0;
  }
}

Json calendar_records(ApiState& state) {
  // Starts as an array so that no calendars gives `[]`, not `null`.
  Json records = Json::array();
  for (const GoogleCalendarRecord& calendar : state.accounts().list_all_calendars()) {
    records.push_back(to_json(calendar));
  }
  return records;
}

}  // namespace

// One connected account is enough, while the count takes in the unconnected too: three accounts
// with one connected give true and 3, an empty list false and 0.
Json google_status(const std::vector<GoogleAccountRecord>& accounts) {
  const bool connected =
      std::any_of(accounts.begin(), accounts.end(),
                  [](const GoogleAccountRecord& account) { return account.connected; });
  return Json{{"connected", connected}, {"account_count", accounts.size()}};
}

Json account_records(ApiState& state, const std::vector<GoogleAccountRecord>& accounts) {
  Json records = Json::array();
  for (const GoogleAccountRecord& account : accounts) {
    records.push_back(to_json(AccountWithJobs{account, countable_jobs(state, account.id)}));
  }
  return records;
}

// The handlers keep a reference to `state`, so it must outlive every request the frame serves.
void add_google_endpoints(HttpFrame& frame, ApiState& state) {
  frame.add_route("GET", "/google/status", [&state](const HttpRequest&) {
    return google_status(state.accounts().list_accounts());
  });
  frame.add_route("GET", "/google/accounts", [&state](const HttpRequest&) {
    return account_records(state, state.accounts().list_accounts());
  });
  frame.add_route("POST", "/google/accounts/connect",
                  [&state](const HttpRequest&) { return connect_answer(state); });
  frame.add_route("GET", "/google/accounts/connect/status", [&state](const HttpRequest&) {
    return to_json(state.google_connect_snapshot());
  });
  frame.add_route("POST", "/google/accounts/{account_id}/reconnect",
                  [&state](const HttpRequest& request) {
                    return connect_answer(state, request.path_param("account_id"));
                  });
  frame.add_route("DELETE", "/google/accounts/{account_id}", [&state](const HttpRequest& request) {
    state.accounts().disconnect_account(request.path_param("account_id"));
    return Json{{"deleted", true}};
  });
  frame.add_route("POST", "/google/connect", [&state](const HttpRequest&) {
    const Json snapshot = connect_answer(state);
    // Here `connected` says only that the start did not report "error"; any other status gives
    // true, so callers must read `connect` for the actual progress.
    return Json{{"connected", snapshot.at("status") != "error"}, {"connect", snapshot}};
  });
  frame.add_route("POST", "/google/disconnect",
                  [&state](const HttpRequest&) { return disconnect_all(state); });
  frame.add_route("GET", "/google/calendars",
                  [&state](const HttpRequest&) { return calendar_records(state); });
}

}  // namespace tavrin::api
