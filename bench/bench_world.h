// The product as the benchmark drives it: a simulated Mac whose classic Outlook holds the
// calendars of the round being measured, the fake Google service with one account and, for each
// job of a round, a calendar for its copies and one for the raw baseline, and tavrin-backend on an
// ephemeral port, signed in through the real browser sign-in. Every process is stopped when the
// world goes.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/backend_process.h"
#include "support/fake_google_process.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"

namespace tavrin::bench {

inline constexpr const char* ACCOUNT = "bench.user@example.com";
// A first sync can be timed only once per job: each round is a job of its own.
inline constexpr int FIRST_SYNC_ROUNDS = 3;
// The jobs on one calendar that the scheduler finds due in one round.
inline constexpr int ROUND_JOBS = 8;
// Google calendars seeded for copies and for raw writes, one pair per job: enough for the round
// of many jobs beside one more, and for the first syncs, the slow one and the large one.
inline constexpr int CALENDAR_PAIRS = std::max(ROUND_JOBS + 1, FIRST_SYNC_ROUNDS + 2);

// Outlook's calendars by id, each with its events in macsim's form.
using OutlookCalendars = std::map<std::int64_t, std::vector<nlohmann::json>>;

struct WorldSettings {
  // Google's quota: requests per window, as the fake enforces it (POST /_sim/quota) and the
  // backend paces them (TAVRIN_GOOGLE_QUOTA, TAVRIN_GOOGLE_QUOTA_WINDOW_MS); 0: none.
  int quota = 0;
  std::chrono::milliseconds quota_window{std::chrono::minutes(1)};
  // What the simulated Mac charges for each Apple event (MACSIM_APPLE_EVENT_MS), in the
  // backend's environment and so in every osascript run it makes.
  int apple_event_ms = 0;
};

// The Google calendars of one first sync: the job's copies and the raw baseline's inserts.
std::string copies_calendar(int round);
std::string raw_calendar(int round);

class BenchWorld {
 public:
  // Starts everything with `calendars` in classic Outlook; throws std::runtime_error when a part
  // does not start or the sign-in fails.
  BenchWorld(const OutlookCalendars& calendars, WorldSettings settings);
  // Classic Outlook holds exactly `calendars` from now on: a measured read handles the events of
  // its own round and no others.
  void put_in_outlook(const OutlookCalendars& calendars) const;
  BenchWorld(const BenchWorld&) = delete;
  BenchWorld& operator=(const BenchWorld&) = delete;

  // A request to the backend's API with its token; answers the JSON body and throws
  // std::runtime_error on anything but 2xx.
  nlohmann::json api(const std::string& method, const std::string& path) const;
  nlohmann::json api(const std::string& method, const std::string& path,
                     const nlohmann::json& body) const;

  // A job from an Outlook calendar to `google_calendar_id`, run by hand only; answers its id.
  std::string create_job(std::int64_t outlook_calendar_id,
                         const std::string& google_calendar_id) const;
  // POST /sync-pairs/{id}/sync: the sync result.
  nlohmann::json run_sync(const std::string& job_id) const;
  // Makes the jobs due at the scheduler's next pass, all in the same one: run every minute and
  // last synced long ago, written into the job file at once as a hand edit would be.
  void make_due(const std::vector<std::string>& job_ids) const;
  // Waits until each of the jobs has finished a run; throws std::runtime_error when that takes
  // longer than a run may.
  void wait_until_synced(const std::vector<std::string>& job_ids) const;

  // The backend's resident memory (VmRSS) and its peak so far (VmHWM), in KiB.
  long backend_rss_kib() const;
  long backend_peak_kib() const;
  // The CPU time the backend has used so far, all its threads together.
  double backend_cpu_seconds() const;

  const test::SimHome& home() const { return home_; }
  const test::FakeGoogleProcess& google() const { return google_; }
  int api_port() const { return port_; }
  const std::string& api_token() const { return token_; }

 private:
  void sign_in() const;
  long backend_status_kib(const char* field) const;

  test::SimHome home_{{"--client", "legacy"}};
  test::FakeGoogleProcess google_;
  test::TempDir assets_;
  int port_;
  std::string token_;
  std::optional<test::BackendProcess> backend_;
};

}  // namespace tavrin::bench
