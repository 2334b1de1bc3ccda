// What the service shows of Outlook in /state, asked of Outlook at most once per `max_age`. The
// interface polls /state every few seconds from every open window, and each asking runs
// Outlook's tools (pgrep, defaults, osascript), which take tens of milliseconds or more: answered
// afresh each time, a few pollers keep processes starting all the time. Once there is a status,
// a caller never waits for Outlook: a stale one is answered at once while one background asking
// brings it up to date. Only the very first callers wait, for one shared asking, which prefetch()
// starts ahead of them. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "outlook_calendar.h"

namespace tavrin {

class OutlookStatusCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  OutlookStatusCache(std::function<OutlookStatus()> detect, std::chrono::milliseconds max_age,
                     Clock clock = {});
  OutlookStatusCache(const OutlookStatusCache&) = delete;
  OutlookStatusCache& operator=(const OutlookStatusCache&) = delete;
  ~OutlookStatusCache();

  OutlookStatus get();
  // Starts the first asking in the background when none has been made, so that the first callers
  // find the status known, or wait only for the rest of that asking.
  void prefetch();
  // Returns once no background asking runs (none starts without a caller of get). The service
  // calls it when it stops serving, so that no asking outlives the Outlook it asks.
  void wait_for_refresh();

 private:
  void keep(OutlookStatus status);  // REQUIRES: mutex_ held
  void start_refresh();             // REQUIRES: mutex_ held
  void refresh();                   // on refresher_

  const std::function<OutlookStatus()> detect_;
  const std::chrono::milliseconds max_age_;
  const Clock clock_;
  // Guards what follows. Held while the first status is asked, never while a refresh asks.
  std::mutex mutex_;
  std::optional<OutlookStatus> kept_;
  std::chrono::steady_clock::time_point asked_at_;
  bool refreshing_ = false;
  std::condition_variable refreshed_;  // when refreshing_ becomes false
  std::thread refresher_;
};

}  // namespace tavrin
