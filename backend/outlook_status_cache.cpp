#include "outlook_status_cache.h"

namespace tavrin {

OutlookStatusCache::OutlookStatusCache(std::function<OutlookStatus()> detect,
                                       std::chrono::milliseconds max_age, Clock clock)
    : detect_(std::move(detect)),
      max_age_(max_age),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

OutlookStatus OutlookStatusCache::get() {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  if (!kept_ || now - asked_at_ >= max_age_) {
    kept_ = detect_();
    // Counted from the answer: a slow asking must not leave a status that is already stale.
    asked_at_ = clock_();
  }
  return *kept_;
}

}  // namespace tavrin
