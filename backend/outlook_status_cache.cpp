#include "outlook_status_cache.h"

#include <exception>

namespace tavrin {

OutlookStatusCache::OutlookStatusCache(std::function<OutlookListing()> detect,
                                       std::chrono::milliseconds max_age, Clock clock)
    : detect_(std::move(detect)),
      max_age_(max_age),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}

OutlookStatusCache::~OutlookStatusCache() { wait_for_refresh(); }

OutlookListing OutlookStatusCache::get() {
  std::unique_lock lock(mutex_);
  // A first asking in the background is shared like one made here; after a failed one, the
  // caller asks itself.
  refreshed_.wait(lock, [this] { return kept_ || !refreshing_; });
  if (!kept_) {
    const TimePoint started = clock_();
    keep(detect_(), started);
  } else if (!refreshing_ && clock_() - asked_at_ >= max_age_) {
    start_refresh();
  }
  return *kept_;
}

// Asked without the lock: callers of get are answered what is kept meanwhile.
OutlookListing OutlookStatusCache::renew() {
  const TimePoint started = clock_();
  OutlookListing listing = detect_();
  std::lock_guard lock(mutex_);
  keep(listing, started);
  return listing;
}

void OutlookStatusCache::prefetch() {
  std::lock_guard lock(mutex_);
  if (!kept_ && !refreshing_) start_refresh();
}

void OutlookStatusCache::wait_for_refresh() {
  std::thread refresher;
  {
    std::lock_guard lock(mutex_);
    refresher = std::move(refresher_);
  }
  // Joined without the lock, which the refresher takes to keep its answer.
  if (refresher.joinable()) refresher.join();
}

void OutlookStatusCache::keep(OutlookListing listing, TimePoint started) {
  if (kept_ && started < started_) return;
  kept_ = std::move(listing);
  started_ = started;
  // Counted from the answer: a slow asking must not leave a status that is already stale.
  asked_at_ = clock_();
}

void OutlookStatusCache::start_refresh() {
  refreshing_ = true;
  // The previous refresher cleared refreshing_ as its last step, so this join does not wait.
  if (refresher_.joinable()) refresher_.join();
  refresher_ = std::thread([this] { refresh(); });
}

void OutlookStatusCache::refresh() {
  const TimePoint started = clock_();
  std::optional<OutlookListing> listing;
  try {
    listing = detect_();
  } catch (const std::exception&) {
    // The last listing stays; the next caller starts another asking.
  }
  {
    std::lock_guard lock(mutex_);
    if (listing) keep(std::move(*listing), started);
    refreshing_ = false;
  }
  refreshed_.notify_all();
}

}  // namespace tavrin
