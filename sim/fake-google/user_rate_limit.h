// Google's per-user quota of the Calendar API: at most `limit` requests of one user in any sliding
// window (600 a minute unless the admin surface sets another). A request over it is refused with
// 403 usageLimits/userRateLimitExceeded, or 429 usageLimits/rateLimitExceeded when so set, and
// does not count: only requests Google carries out use the quota. Thread-safe.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace fake_google {

struct RateLimitSettings {
  int limit = 600;  // 0: no limit
  std::chrono::milliseconds window{std::chrono::minutes(1)};
  int refusal_status = 403;  // or 429, which also tells when to come back (Retry-After)
};

class UserRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  void configure(RateLimitSettings settings);
  // Counts the request of `user` at `now`, or throws the API's refusal when the window is full.
  void admit(const std::string& user, Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;  // guards everything below
  RateLimitSettings settings_;
  std::map<std::string, std::deque<Clock::time_point>> admitted_;  // by user, oldest first
};

}  // namespace fake_google
