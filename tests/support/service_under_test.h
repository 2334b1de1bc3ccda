// A real tavrin-backend in a simulated home, signed in to the fake Google service through its own
// browser sign-in, for end-to-end tests of the local API: the backend started (and started again)
// on one data directory with an API token, as the desktop app starts it, API calls, jobs, logs,
// and the fake's accounts a@example.com (which sees "a-cal") and b@example.com (which sees
// "b-cal").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/backend_process.h"
#include "support/fake_google_process.h"
#include "support/recording_browser.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"

namespace tavrin::test {

// An answer of the local API; status 0 when none came.
struct Answer {
  int status = 0;
  nlohmann::json body;
  std::string text;
};

class ServiceUnderTest {
 public:
  // `home_options` are make-sim-home's, for example {"--client", "new"}.
  explicit ServiceUnderTest(const std::vector<std::string>& home_options = {"--client", "legacy"});

  // Starts (or starts again) the backend on the same data directory and waits until it answers.
  void start();

  Answer call(const std::string& method, const std::string& path,
              const nlohmann::json& body = nullptr);
  Answer get(const std::string& path) { return call("GET", path); }
  Answer post(const std::string& path, const nlohmann::json& body = nullptr) {
    return call("POST", path, body);
  }
  Answer del(const std::string& path) { return call("DELETE", path); }

  // Signs `email` in through the API, approved in the browser.
  void connect(const std::string& email);
  // The connect job's status once it no longer runs (or after 20 s).
  nlohmann::json finished_sign_in();

  // Saves a manual job (`extra` adds or replaces members) and answers the saved record.
  nlohmann::json save_job(const std::string& id, const std::string& account,
                          const std::string& calendar, std::int64_t outlook_calendar_id,
                          nlohmann::json extra = nlohmann::json::object());
  // The job as stored in sync_config.json; null when it is not there.
  nlohmann::json stored_job(const std::string& id);

  std::vector<std::string> logs();
  bool logged(const std::string& text);
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Google requests of `method` whose path contains `part`.
  int google_requests(const std::string& method, const std::string& part);

  std::filesystem::path data_dir() const { return data_ / "data"; }
  const SimHome& home() const { return home_; }
  FakeGoogleProcess& google() { return google_; }
  RecordingBrowser& browser() { return browser_; }
  BackendProcess& process() { return *process_; }
  int& browser_opened() { return browser_opened_; }

 private:
  FakeGoogleProcess google_;
  SimHome home_;
  TempDir assets_;
  TempDir data_;
  // Handed over in the environment, as a command line is visible to every local user.
  std::string token_;
  RecordingBrowser browser_;
  int browser_opened_ = 0;
  int port_ = 0;
  std::optional<BackendProcess> process_;
};

}  // namespace tavrin::test
