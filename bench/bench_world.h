// The product as the benchmark drives it: a simulated Mac whose classic Outlook holds the
// benchmark's calendars, the fake Google service with one account and, for each round of first
// syncs, a calendar for a job's copies and one for the raw baseline, and tavrin-backend on an
// ephemeral port, signed in through the real browser sign-in. Every process is stopped when the
// world goes.
#pragma once

#include <sys/types.h>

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
// Google calendars seeded for copies and for raw writes: one pair per first sync.
inline constexpr int CALENDAR_PAIRS = FIRST_SYNC_ROUNDS + 2;

// Outlook's calendars by id, each with its events in macsim's form.
using OutlookCalendars = std::map<std::int64_t, std::vector<nlohmann::json>>;

struct WorldSettings {
  // The backend's pace (TAVRIN_GOOGLE_QUOTA, requests a minute; 0 unpaced) and the fake's quota
  // (the body of POST /_sim/quota).
  int backend_quota = 0;
  int google_quota = 0;
};

// The Google calendars of one first sync: the job's copies and the raw baseline's inserts.
std::string copies_calendar(int round);
std::string raw_calendar(int round);

class BenchWorld {
 public:
  // Starts everything with `calendars` in classic Outlook; throws std::runtime_error when a part
  // does not start or the sign-in fails.
  BenchWorld(const OutlookCalendars& calendars, WorldSettings settings);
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
