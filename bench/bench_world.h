// The product as the benchmark drives it: a simulated Mac whose classic Outlook holds one large
// calendar, the fake Google service with one account and, for each round of first syncs, a
// calendar for a job's copies and one for the raw baseline, and tavrin-backend on an ephemeral
// port, signed in through the real browser sign-in. Every process is stopped when the world goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
inline constexpr std::int64_t OUTLOOK_CALENDAR_ID = 1;
// A first sync can be timed only once per job: each round is a job of its own.
inline constexpr int FIRST_SYNC_ROUNDS = 3;

// The Google calendars of one round: the job's copies and the raw baseline's inserts.
std::string copies_calendar(int round);
std::string raw_calendar(int round);

class BenchWorld {
 public:
  // Starts everything with `classic_events` in Outlook's calendar; throws std::runtime_error when
  // a part does not start or the sign-in fails.
  explicit BenchWorld(const std::vector<nlohmann::json>& classic_events);
  BenchWorld(const BenchWorld&) = delete;
  BenchWorld& operator=(const BenchWorld&) = delete;

  // A request to the backend's API with its token; answers the JSON body and throws
  // std::runtime_error on anything but 2xx.
  nlohmann::json api(const std::string& method, const std::string& path) const;
  nlohmann::json api(const std::string& method, const std::string& path,
                     const nlohmann::json& body) const;

  // A job from Outlook's calendar to `google_calendar_id`, run by hand only; answers its id.
  std::string create_job(const std::string& google_calendar_id) const;
  // POST /sync-pairs/{id}/sync: the sync result.
  nlohmann::json run_sync(const std::string& job_id) const;

  // The backend's resident memory (VmRSS) in KiB.
  long backend_rss_kib() const;

  const test::SimHome& home() const { return home_; }
  const test::FakeGoogleProcess& google() const { return google_; }
  int api_port() const { return port_; }
  const std::string& api_token() const { return token_; }

 private:
  void sign_in() const;

  test::SimHome home_{{"--client", "legacy"}};
  test::FakeGoogleProcess google_;
  test::TempDir assets_;
  int port_;
  std::string token_;
  std::optional<test::BackendProcess> backend_;
};

}  // namespace tavrin::bench
