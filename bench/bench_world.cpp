#include "bench_world.h"

#include <algorithm>
#include <chrono>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_calendar.h"
#include "config_store.h"
#include "util/random.h"

namespace tavrin::bench {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kSignInTimeout = 30s;
// A sync of thousands of events through the stand-ins takes a while; only a hang should fail it.
constexpr auto kRequestTimeout = 600s;
// Long enough ago that a job run every minute is due at once.
constexpr const char* kLongAgo = "2000-01-01 09:00 AM";

// The temporary stream closes at the end of the statement, so the file is complete before the
// backend is started.
void write_json(const std::filesystem::path& file, const json& document) {
  std::ofstream(file) << document.dump(2);
}

// The primary calendar carries the account's address as its id. With 9 pairs the list has 1 + 18 =
// 19 calendars, and a round from 0 to 8 finds both of its own.
json seeded_calendars() {
  json calendars = json::array({{{"id", ACCOUNT}, {"primary", true}}});
  for (int round = 0; round < CALENDAR_PAIRS; ++round) {
    calendars.push_back({{"id", copies_calendar(round)}});
    calendars.push_back({{"id", raw_calendar(round)}});
  }
  return calendars;
}

}  // namespace

std::string copies_calendar(int round) {
  return "bench-copies-" + std::to_string(round) + "@group.calendar.example";
}

std::string raw_calendar(int round) {
  return "bench-raw-" + std::to_string(round) + "@group.calendar.example";
}

BenchWorld::BenchWorld(const OutlookCalendars& calendars, WorldSettings settings)
    : port_(test::free_port()), token_(random_hex(16)) {
  put_in_outlook(calendars);
  google_.add_account(ACCOUNT, seeded_calendars());
  // The fake enforces the same quota and window that the backend is given in its environment
  // below. The two must stay equal, or the backend would pace its requests to a limit other than
  // the one applied.
  google_.admin("POST", "/_sim/quota",
                {{"limit", settings.quota}, {"window_ms", settings.quota_window.count()}});
  write_json(assets_ / "credentials.json", google_.credentials());

  std::map<std::string, std::string> environment{
      {"BROWSER", std::string(TAVRIN_SIM_BIN_DIR) + "/fake-browser"},
      {"TAVRIN_ASSET_DIR", assets_.path().string()},
      {"TAVRIN_GOOGLE_API_URL", google_.base_url()},
      {"TAVRIN_API_TOKEN", token_},
      {"TAVRIN_GOOGLE_QUOTA", std::to_string(settings.quota)},
      {"TAVRIN_GOOGLE_QUOTA_WINDOW_MS", std::to_string(settings.quota_window.count())},
      {"MACSIM_APPLE_EVENT_MS", std::to_string(settings.apple_event_ms)}};
  // Entries of the simulated home replace those of the same name above.
  for (const auto& [name, value] : home_.environment()) environment[name] = value;
  // Built only here because it needs the finished environment. As the last member it is also
  // destroyed first, while the home, the fake service and the asset directory still exist.
  backend_.emplace(std::vector<std::string>{"--port", std::to_string(port_)}, environment);
  if (!backend_->wait_until_healthy(port_)) {
    throw std::runtime_error("tavrin-backend did not start: " + backend_->standard_error());
  }
  sign_in();
}

// Replaces the whole list of calendars, so one that is not in `calendars` is gone afterwards and
// an empty map leaves none.
void BenchWorld::put_in_outlook(const OutlookCalendars& calendars) const {
  json listed = json::array();
  for (const auto& [id, events] : calendars) {
    listed.push_back({{"id", id},
                      {"name", "Bench " + std::to_string(id)},
                      {"account", ACCOUNT},
                      {"events", events}});
  }
  home_.edit_mac_state([&](json& state) { state["classic_outlook"]["calendars"] = listed; });
}

json BenchWorld::api(const std::string& method, const std::string& path) const {
  return api(method, path, nullptr);
}

// A null body sends none.
json BenchWorld::api(const std::string& method, const std::string& path, const json& body) const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(kRequestTimeout);
  const httplib::Headers headers{{"x-tavrin-token", token_}};
  // Only a POST sends this text; a GET ignores the body.
  const std::string text = body.is_null() ? "" : body.dump();
  httplib::Result answer{nullptr, httplib::Error::Unknown};
  if (method == "GET") {
    answer = client.Get(path, headers);
  } else if (method == "POST") {
    answer = client.Post(path, headers, text, "application/json");
  } else {
    throw std::invalid_argument("unsupported method " + method);
  }
  if (!answer || answer->status < 200 || answer->status > 299) {
    throw std::runtime_error(method + " " + path + " failed: " +
                             (answer ? std::to_string(answer->status) + " " + answer->body
                                     : httplib::to_string(answer.error())));
  }
  // A 2xx answer must carry JSON: the parser throws on an empty body.
  return json::parse(answer->body);
}

void BenchWorld::sign_in() const {
  // The fake must know which account signs in next before the connect request sets the sign-in
  // going.
  google_.admin("POST", "/_sim/next-sign-in", {{"email", ACCOUNT}});
  api("POST", "/google/accounts/connect");
  const auto deadline = std::chrono::steady_clock::now() + kSignInTimeout;
  // Any status other than "complete" or "error" counts as still under way and is polled again
  // until the 30 seconds are over.
  while (std::chrono::steady_clock::now() < deadline) {
    const json status = api("GET", "/google/accounts/connect/status");
    if (status.at("status") == "complete") return;
    if (status.at("status") == "error") {
      throw std::runtime_error("sign-in failed: " + status.at("error").dump());
    }
    std::this_thread::sleep_for(20ms);  // the interval of a poll, not a wait for readiness
  }
  throw std::runtime_error("the sign-in did not finish");
}

// The job gets the same 7 days back and 30 ahead that the generated events are laid out for, so
// all of them fall within its window.
std::string BenchWorld::create_job(std::int64_t outlook_calendar_id,
                                  const std::string& google_calendar_id) const {
  const json job = api("POST", "/sync-pairs",
                       json{{"name", "Bench job"},
                            {"outlook_calendar_id", outlook_calendar_id},
                            {"google_calendar_id", google_calendar_id},
                            {"days_back", DAYS_BACK},
                            {"days_ahead", DAYS_AHEAD},
                            {"sync_interval", 0},
                            {"copy_attendees", true}});
  return job.at("id");
}

json BenchWorld::run_sync(const std::string& job_id) const {
  return api("POST", "/sync-pairs/" + job_id + "/sync");
}

// Changes all the jobs in memory and saves once, so that they become due together. Ids that the
// file does not hold are passed over. The interval of one minute stays in the file after the run.
void BenchWorld::make_due(const std::vector<std::string>& job_ids) const {
  ConfigStore jobs(backend_->data_dir() / "sync_config.json");
  SyncConfig config = jobs.load();
  for (SyncPair& job : config.pairs) {
    if (std::find(job_ids.begin(), job_ids.end(), job.id) == job_ids.end()) continue;
    job.sync_interval = 1;
    job.last_sync = kLongAgo;
  }
  jobs.save(config);
}

// A job counts as synced once its last_sync differs from the value make_due() wrote, so make_due()
// has to come first: a job with any other last_sync passes at once. An id that the backend does
// not list keeps the wait going until the deadline.
void BenchWorld::wait_until_synced(const std::vector<std::string>& job_ids) const {
  const auto synced = [&] {
    const json jobs = api("GET", "/sync-pairs");
    return std::all_of(job_ids.begin(), job_ids.end(), [&](const std::string& id) {
      return std::any_of(jobs.begin(), jobs.end(), [&](const json& job) {
        return job.at("id") == id && job.at("last_sync") != kLongAgo;
      });
    });
  };
  // One deadline for all the jobs together, not one for each.
  const auto deadline = std::chrono::steady_clock::now() + kRequestTimeout;
  while (!synced()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the scheduler did not run the jobs");
    }
    std::this_thread::sleep_for(100ms);  // the interval of a poll, not a wait for readiness
  }
}

long BenchWorld::backend_rss_kib() const { return backend_status_kib("VmRSS:"); }

long BenchWorld::backend_peak_kib() const { return backend_status_kib("VmHWM:"); }

// `field` includes the colon. From a line such as "VmRSS:  20480 kB" the number parser skips the
// leading blanks, stops at the unit and gives 20480.
long BenchWorld::backend_status_kib(const char* field) const {
  std::ifstream status("/proc/" + std::to_string(backend_->pid()) + "/status");
  const std::string_view name(field);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  throw std::runtime_error(std::string("no ") + field + " for the backend process");
}

// utime and stime of /proc/PID/stat, the 14th and 15th fields, counted after the command's
// closing parenthesis since the command may hold spaces.
double BenchWorld::backend_cpu_seconds() const {
  const std::string stat = test::file_text("/proc/" + std::to_string(backend_->pid()) + "/stat");
  // The last parenthesis is searched for because the command may contain some itself. Two
  // characters further on, past the space, field 3 begins.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skipped;
  // Skips the 11 fields from 3 to 13, so that the next two read are 14 and 15.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  long user = 0;
  long system = 0;
  fields >> user >> system;
  // Both values are in clock ticks: at 100 ticks a second, 250 + 50 ticks are 3.0 seconds, and
  // differences below 10 ms do not show.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tavrin::bench
