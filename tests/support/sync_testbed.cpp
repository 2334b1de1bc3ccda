/*
 * Sets up both ends of a sync run, simulated Outlook and a fake Google calendar, with a state
 * database between them. The constructor adds the account, signs in, empties the classic calendar
 * and clears the request record, so a test starts from a known state. Tests then change either
 * side, run an engine() and compare events, requests and log lines. Google-side helpers go through
 * the fake's admin paths, Outlook-side ones through the simulated Mac's state file.
 */
#include "support/sync_testbed.h"

#include "google_calendar.h"
#include "platform/http_transport.h"
#include "support/fake_google_sign_in.h"
#include "util/url.h"

namespace tavrin::test {
namespace {

constexpr const char* ACCOUNT = "ann@example.com";

std::string events_admin_path() {
  return std::string("/_sim/calendars/") + percent_encode(SyncTestbed::CALENDAR) + "/events";
}

const char* client_option(SyncTestbed::Client client) {
  return client == SyncTestbed::Client::new_outlook ? "new" : "legacy";
}

}  // namespace

// Members are built in declaration order: the fake and the environment variables for its address
// and the zone come before mac_, and folder_ before the database path in it.
SyncTestbed::SyncTestbed(Client active)
    : mac_({"--client", client_option(active)}),
      db_path_(folder_ / "sync_state.db"),
      db_(std::make_unique<SyncDB>(db_path_)) {
  google_.add_account(ACCOUNT, nlohmann::json::array({{{"id", ACCOUNT}, {"primary", true}},
                                                      {{"id", CALENDAR}, {"time_zone", ZONE}}}));
  // Needs the account added above; the credentials are kept for each client made later.
  credentials_ = sign_in_at_fake(google_, ACCOUNT);
  mac_.edit_state([](nlohmann::json& state) {
    // Replaces the sample list with a single entry, which is why the classic event helpers can use
    // index 0.
    state["classic_outlook"]["calendars"] =
        nlohmann::json::array({{{"id", CLASSIC_CALENDAR},
                                {"name", "Calendar"},
                                {"account", ACCOUNT},
                                {"events", nlohmann::json::array()}}});
  });
  // Drops the setup's own traffic, so that request checks see only what the test causes.
  clear_requests();
}

void SyncTestbed::set_active_client(std::optional<Client> active) {
  mac_.edit_state([&](nlohmann::json& state) {
    nlohmann::json& keys = state["defaults"]["com.microsoft.Outlook"];
    // Starting from an empty object removes keys set earlier; with no `active` it stays empty.
    keys = nlohmann::json::object();
    if (active) {
      keys["RunningNewOutlook"] = *active == Client::new_outlook;
      keys["IsRunningNewOutlook"] = *active == Client::new_outlook;
    }
  });
}

void SyncTestbed::set_classic_events(const std::vector<nlohmann::json>& events) {
  mac_.edit_state(
      [&](nlohmann::json& state) { state["classic_outlook"]["calendars"][0]["events"] = events; });
}

nlohmann::json SyncTestbed::classic_events() const {
  return mac_.state()["classic_outlook"]["calendars"][0]["events"];
}

std::unique_ptr<GoogleCalendar> SyncTestbed::google_client(
    std::unique_ptr<HttpTransport> transport, std::shared_ptr<RequestPacer> pacer) const {
  auto client = std::make_unique<GoogleCalendar>(folder_ / "unused-token.json",
                                                 std::move(transport), std::move(pacer));
  client->attach_credentials(credentials_);
  return client;
}

std::unique_ptr<GoogleCalendar> SyncTestbed::parallel_google_client(
    std::shared_ptr<RequestPacer> pacer) const {
  // Passes the function that makes transports rather than one finished transport, so the client
  // can create its own.
  auto client = std::make_unique<GoogleCalendar>(folder_ / "unused-token.json",
                                                 make_curl_transport, std::move(pacer));
  client->attach_credentials(credentials_);
  return client;
}

std::vector<nlohmann::json> SyncTestbed::stored_events() const {
  return google_.admin("GET", events_admin_path());
}

std::vector<nlohmann::json> SyncTestbed::live_events() const {
  std::vector<nlohmann::json> live;
  for (nlohmann::json& event : stored_events()) {
    // An event without a status counts as live. Moving is fine here because stored_events()
    // returned a fresh vector.
    if (event.value("status", "") != "cancelled") live.push_back(std::move(event));
  }
  return live;
}

std::vector<nlohmann::json> SyncTestbed::calendar_requests() const {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& request : google_.requests()) {
    // The prefix leaves out the fake's /_sim/ calls and Calendar API paths outside calendars/,
    // such as those under users/.
    if (request.at("path").get<std::string>().starts_with("/calendar/v3/calendars/")) {
      found.push_back(request);
    }
  }
  return found;
}

std::vector<nlohmann::json> SyncTestbed::calendar_writes() const {
  std::vector<nlohmann::json> writes;
  for (nlohmann::json& request : calendar_requests()) {
    // Everything but GET counts as a write.
    if (request.at("method") != "GET") writes.push_back(std::move(request));
  }
  return writes;
}

void SyncTestbed::clear_requests() const { google_.admin("DELETE", "/_sim/requests"); }

void SyncTestbed::edit_in_google(const std::string& event_id, const nlohmann::json& changes) const {
  google_.admin("PATCH", events_admin_path() + "/" + percent_encode(event_id), changes);
}

void SyncTestbed::delete_in_google(const std::string& event_id, bool purge) const {
  google_.admin("DELETE", events_admin_path() + "/" + percent_encode(event_id) +
                              (purge ? "?purge=true" : ""));
}

void SyncTestbed::add_fault(nlohmann::json rule) const {
  // One failure is the default; a rule with its own count keeps it.
  if (!rule.contains("count")) rule["count"] = 1;
  google_.admin("POST", "/_sim/faults", rule);
}

void SyncTestbed::reopen_db() {
  // The old SyncDB is destroyed first; assignment alone would open the file a second time while
  // the old object still held it. rows_ refers to db_ itself and so follows the new object.
  db_.reset();
  db_ = std::make_unique<SyncDB>(db_path_);
}

// engine() takes its reader from outlook() at the moment it is called, so call this before making
// the engine that should use the kept rows.
void SyncTestbed::keep_outlook_rows(ClassicReader::Clock clock) {
  row_keeping_outlook_ = std::make_unique<OutlookCalendar>(mac_.runner, mac_.native,
                                                           mac_.home.path(), &rows_, std::move(clock));
}

// The engine is given the current *db_, so make a new one after reopen_db.
SyncEngine SyncTestbed::engine(GoogleCalendar& google, SyncEngine::Clock clock) {
  return SyncEngine(google, *db_, outlook(), snapshots_, log_callback(), std::move(clock));
}

// The callback captures this testbed and must not be called after it is gone.
std::function<void(const std::string&)> SyncTestbed::log_callback() {
  return [this](const std::string& line) { log_lines.push_back(line); };
}

}  // namespace tavrin::test
