// Classic Outlook's events of one calendar window, and its recurring series, read in two phases so
// that a read costs Outlook what changed rather than what the calendar holds: an inventory of ids
// and modification dates (a constant number of Apple events), then the full rows of only the
// events whose date differs from the row kept in the store, fetched by index ranges. Rows are
// checked against the inventory; a calendar that changes under the read is read again.
//
// Without a store, or when the safe rule below asks for it, every row is fetched.
// Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "outlook_event.h"
#include "util/local_time.h"

namespace tavrin {

class OutlookRowStore;
class ProcessRunner;

class ClassicReader {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `store` may be null: then nothing is kept and every read fetches every row. `clock` defaults
  // to the system clock.
  ClassicReader(ProcessRunner& runner, OutlookRowStore* store, Clock clock = {});
  ClassicReader(const ClassicReader&) = delete;
  ClassicReader& operator=(const ClassicReader&) = delete;

  struct Read {
    // The events that lie in the window (classic_event_in_window), ordered by their start text
    // compared as plain text, ties in Outlook's order.
    std::vector<OutlookEvent> events;
    // With series: the masters and changed occurrences, whatever their dates, in Outlook's order.
    std::vector<OutlookEvent> series;
  };
  // Throws "AppleScript error: ..." when a script fails for good, and "Outlook's calendar kept
  // changing while it was read. ..." when three attempts in a row found it changing. Nothing is
  // stored for a failed read.
  Read read(std::int64_t calendar_id, LocalTime start, LocalTime end, bool with_series);

 private:
  Read read_once(std::int64_t calendar_id, LocalTime start, LocalTime end, bool with_series,
                 bool full);
  bool needs_full_read(std::int64_t calendar_id, std::chrono::system_clock::time_point now);
  void note_full_read(std::int64_t calendar_id, std::chrono::system_clock::time_point when);

  ProcessRunner& runner_;
  OutlookRowStore* const store_;
  const Clock clock_;
  std::mutex mutex_;  // guards last_full_reads_
  std::map<std::int64_t, std::chrono::system_clock::time_point> last_full_reads_;
};

}  // namespace tavrin
