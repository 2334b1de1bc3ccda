/*
 * Keeps the admission times of each user in a sliding window, where admit() either records the
 * request or throws a refusal saying when the oldest one expires.
 */
#include "user_rate_limit.h"

#include "google_errors.h"

namespace fake_google {

void UserRateLimit::configure(RateLimitSettings settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  admitted_.clear();
}

void UserRateLimit::admit(const std::string& user, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (settings_.limit <= 0) return;
  std::deque<Clock::time_point>& times = admitted_[user];
  while (!times.empty() && times.front() <= now - settings_.window) times.pop_front();
  if (static_cast<int>(times.size()) < settings_.limit) {
    times.push_back(now);
    return;
  }
  const auto free_at = times.front() + settings_.window;
  // Rounded up, so that 1.2 s left is told as 2 s and the client does not return too early.
  throw user_rate_limit_exceeded(settings_.refusal_status,
                                 std::chrono::ceil<std::chrono::seconds>(free_at - now));
}

}  // namespace fake_google
