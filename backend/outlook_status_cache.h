// What the service shows of Outlook (/state, /outlook/status, /outlook/calendars): the status and
// the calendar list of one listing, asked of Outlook at most once per `max_age`. The interface
// polls /state every few seconds from every open window, and each asking runs Outlook's tools
// (pgrep, defaults, osascript), whose listing counts every event of every calendar in Apple
// events that Outlook answers one at a time: answered afresh each time, a few pollers keep Outlook
// busy all the time. Once there is a listing, a caller never waits for Outlook: a stale one is
// answered at once while one background asking brings it up to date. Only the very first callers
// wait, for one shared asking, which prefetch() starts ahead of them; and a user who asks to
// check again waits for a renewal. Thread-safe.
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

  OutlookStatusCache(std::function<OutlookListing()> detect, std::chrono::milliseconds max_age,
                     Clock clock = {});
  OutlookStatusCache(const OutlookStatusCache&) = delete;
  OutlookStatusCache& operator=(const OutlookStatusCache&) = delete;
  ~OutlookStatusCache();

  OutlookListing get();
  // Asks Outlook now, whatever is kept, and keeps and answers what it says; throws what the
  // asking throws. An older asking that ends later does not replace it.
  OutlookListing renew();
  // Starts the first asking in the background when none has been made, so that the first callers
  // find the status known, or wait only for the rest of that asking.
  void prefetch();
  // Returns once no background asking runs (none starts without a caller of get). The service
  // calls it when it stops serving, so that no asking outlives the Outlook it asks.
  void wait_for_refresh();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Keeps `listing` unless the kept one comes from an asking started after `started`.
  // REQUIRES: mutex_ held.
  void keep(OutlookListing listing, TimePoint started);
  void start_refresh();  // REQUIRES: mutex_ held
  void refresh();        // on refresher_

  const std::function<OutlookListing()> detect_;
  const std::chrono::milliseconds max_age_;
  const Clock clock_;
  // Guards what follows. Held while the first status is asked, never while a refresh asks.
  std::mutex mutex_;
  std::optional<OutlookListing> kept_;
  TimePoint started_;   // when the asking of kept_ started
  TimePoint asked_at_;  // when it answered
  bool refreshing_ = false;
  std::condition_variable refreshed_;  // when refreshing_ becomes false
  std::thread refresher_;
};

}  // namespace tavrin
