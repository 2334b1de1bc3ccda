/*
 * Runs the backend against a fake Google service and drives it over HTTP on the loopback address.
 * The constructor prepares accounts, credentials and the data directory; start() must then run
 * before any API call, since it picks the port and launches the process. The token made once in
 * the constructor goes to the backend through its environment and into each request's header.
 * Sign-in, job and log helpers are built on call(), while stored_job reads the file on disk and
 * google_requests asks the fake.
 */
#include "support/service_under_test.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/wait_until.h"
#include "util/random.h"

namespace tavrin::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Launches no backend. Accounts, credentials and token are made here once, so they stay the same
// across repeated start() calls.
ServiceUnderTest::ServiceUnderTest(const std::vector<std::string>& home_options)
    : home_(home_options), token_(random_hex(16)) {
  google_.add_account("a@example.com", json::array({{{"id", "a-cal"}, {"summary", "A"}}}));
  google_.add_account("b@example.com", json::array({{{"id", "b-cal"}, {"summary", "B"}}}));
  std::ofstream(assets_ / "credentials.json") << google_.credentials().dump();
  std::filesystem::create_directories(data_dir());
}

void ServiceUnderTest::start() {
  // The earlier process object is destroyed before a port is chosen and a successor is built on
  // the same data directory.
  process_.reset();
  port_ = free_port();
  const char* path = std::getenv("PATH");
  process_.emplace(
      std::vector<std::string>{"--port", std::to_string(port_)},
      std::map<std::string, std::string>{
          {"HOME", home_.path().string()},
          {"PATH", std::string(TAVRIN_SIM_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")},
          {"TAVRIN_DATA_DIR", data_dir().string()},
          {"TAVRIN_ASSET_DIR", assets_.path().string()},
          {"TAVRIN_GOOGLE_API_URL", google_.base_url()},
          {"TAVRIN_API_TOKEN", token_},
          {"BROWSER", browser_.program().string()}});
  // A failed ASSERT leaves only this function, so a test that must stop has to check
  // HasFatalFailure itself.
  ASSERT_TRUE(process_->wait_until_healthy(port_)) << process_->standard_error();
}

Answer ServiceUnderTest::call(const std::string& method, const std::string& path,
                              const json& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60s);
  client.set_default_headers({{"x-tavrin-token", token_}});
  // Any method other than GET or DELETE is sent as POST, and only POST carries `body`; a null one
  // goes out as an empty string.
  httplib::Result result =
      method == "GET" ? client.Get(path)
      : method == "DELETE"
          ? client.Delete(path)
          : client.Post(path, body.is_null() ? "" : body.dump(), "application/json");
  if (!result) return {};
  // Parsing does not throw: text that is not JSON gives a discarded value in `body`, with the raw
  // answer still in `text`.
  return {result->status, json::parse(result->body, nullptr, false), result->body};
}

void ServiceUnderTest::connect(const std::string& email) {
  // The fake must know which account signs in next before the connect call starts the flow.
  google_.admin("POST", "/_sim/next-sign-in", {{"email", email}});
  ASSERT_EQ(post("/google/accounts/connect").status, 200);
  // The count runs over the object's whole life: the first connect waits for 1, the second for 2.
  RecordingBrowser::approve(browser_.wait_for_opened(++browser_opened_));
  EXPECT_EQ(finished_sign_in().at("status"), "complete");
}

// The result of wait_until is not checked, so after a time-out the last snapshot comes back,
// possibly still "running".
json ServiceUnderTest::finished_sign_in() {
  json snapshot;
  wait_until(
      [&] {
        snapshot = get("/google/accounts/connect/status").body;
        return snapshot.at("status") != "running";
      },
      20s);
  return snapshot;
}

json ServiceUnderTest::save_job(const std::string& id, const std::string& account,
                                const std::string& calendar, std::int64_t outlook_calendar_id,
                                json extra) {
  json job = {{"id", id},
              {"name", id},
              {"outlook_calendar_id", outlook_calendar_id},
              {"google_calendar_id", calendar},
              {"google_account_id", account},
              {"sync_interval", 0}};
  // Merged last so that `extra` wins: {"sync_interval", 5} replaces the 0 above.
  job.update(extra);
  const Answer saved = post("/sync-pairs", job);
  EXPECT_EQ(saved.status, 200) << saved.body;
  return saved.body;
}

json ServiceUnderTest::stored_job(const std::string& id) {
  // Read from disk rather than through the API, to show what the backend really persisted.
  std::ifstream file(data_dir() / "sync_config.json");
  const json document = json::parse(file);
  for (const json& pair : document.at("pairs")) {
    if (pair.at("id") == id) return pair;
  }
  return nullptr;
}

std::vector<std::string> ServiceUnderTest::logs() { return get("/logs?limit=500").body.at("logs"); }

bool ServiceUnderTest::logged(const std::string& text) {
  for (const std::string& line : logs()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

bool ServiceUnderTest::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_until([&] { return logged(text); }, timeout);
}

// `part` may match anywhere in the path, so a short one can count several endpoints.
int ServiceUnderTest::google_requests(const std::string& method, const std::string& part) {
  int count = 0;
  for (const json& request : google_.requests()) {
    if (request.at("method") == method &&
        request.at("path").get<std::string>().find(part) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace tavrin::test
