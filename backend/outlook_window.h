// One job's Outlook window, read for a sync run or a calendar view refresh: the calendar's events
// in the window, the recurring series whose masters or changed occurrences lie outside it, and the
// series expanded into occurrences. Reads Outlook only, never Google; a failed read raises OutlookReadError and writes
// nothing anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recurrence.h"
#include "util/app_error.h"

namespace tavrin {

class OutlookCalendar;
class OutlookReadRound;
enum class ActiveClient;

// Outlook could not be read for a run: `what()` is shown to the user and stored, `detail` logged.
class OutlookReadError : public AppError {
 public:
  OutlookReadError(const std::string& message, std::string detail)
      : AppError(message, 503), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

struct OutlookWindowRead {
  OutlookEventMap events;  // by Outlook id, in first-seen order, series expanded
  SyncWindow window;
  // Series left out of `events` because their rule cannot be read; a failure of each of them,
  // not of the read.
  std::vector<UnreadableSeries> unreadable_series;
};

struct OutlookWindowRequest {
  std::int64_t outlook_calendar_id = 0;
  int days_back = 7;
  int days_ahead = 30;
  bool include_recurring = true;
};

// The window is now − days_back to now + days_ahead in the machine's zone, keeping the time of
// day; an event belongs to it by overlaps_window, whichever client it is read from. Throws
// OutlookReadError for a failed read. `active_client`, when the caller has just read it, spares
// reading Outlook's preferences again. With `shared_reads`, the window is taken from the scheduler
// pass's read of the calendar where that read covers it.
OutlookWindowRead collect_outlook_events(OutlookCalendar& outlook, const OutlookWindowRequest& request,
                                         const LogFunction& log,
                                         std::chrono::system_clock::time_point now,
                                         std::optional<ActiveClient> active_client = std::nullopt,
                                         OutlookReadRound* shared_reads = nullptr);

}  // namespace tavrin
