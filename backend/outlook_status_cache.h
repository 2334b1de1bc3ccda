// What the service shows of Outlook in /state, asked of Outlook at most once per `max_age`. The
// interface polls /state every few seconds from every open window, and each asking runs
// Outlook's tools (pgrep, defaults, osascript), which take tens of milliseconds or more: answered
// afresh each time, a few pollers keep processes starting all the time. Callers that come while
// an asking runs wait for it rather than ask again. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "outlook_calendar.h"

namespace tavrin {

class OutlookStatusCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  OutlookStatusCache(std::function<OutlookStatus()> detect, std::chrono::milliseconds max_age,
                     Clock clock = {});

  OutlookStatus get();

 private:
  const std::function<OutlookStatus()> detect_;
  const std::chrono::milliseconds max_age_;
  const Clock clock_;
  std::mutex mutex_;  // guards what follows; held while Outlook is asked
  std::optional<OutlookStatus> kept_;
  std::chrono::steady_clock::time_point asked_at_;
};

}  // namespace tavrin
