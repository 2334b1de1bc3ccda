// The classic Outlook reads of one scheduler pass. Each read is a round trip into Outlook, which
// answers one question at a time: the due jobs of a pass that read the same classic calendar share
// one read of the union of their windows, made when the first of them needs it, and each job takes
// its own window's slice of it. What a round read is dropped with the round at the end of the pass.
// Used by one thread, the scheduler's, one job after the other; not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "outlook_calendar.h"
#include "outlook_window.h"

namespace tavrin {

class OutlookReadRound {
 public:
  // `requests` are the windows of the pass's due jobs, `now` the pass's time. Each classic
  // calendar's read covers its jobs' windows around `now`, one day longer at the end, so that a
  // job whose run starts later in the pass, with its window moved on, is still covered.
  OutlookReadRound(const std::vector<OutlookWindowRequest>& requests,
                   std::chrono::system_clock::time_point now);
  OutlookReadRound(const OutlookReadRound&) = delete;
  OutlookReadRound& operator=(const OutlookReadRound&) = delete;

  // What OutlookCalendar::get_window_events answers for this window, taken from the calendar's
  // shared read: the events that lie in the window, in the read's start order, and the calendar's
  // series when `with_series`. A read the round cannot serve (New Outlook active, a New Outlook
  // calendar, a calendar or window the round does not cover, series the shared read left out) is
  // made for this job alone. A failed read is not kept: the next job of the calendar reads again
  // and gets its own failure. Throws what get_window_events throws.
  OutlookCalendar::WindowEvents window_events(OutlookCalendar& outlook,
                                              std::optional<ActiveClient> client,
                                              std::int64_t calendar_id, LocalTime start,
                                              LocalTime end, bool with_series);

 private:
  struct SharedRead {
    std::vector<OutlookEvent> events;
    std::vector<OutlookEvent> series;  // empty when read without series
  };
  // One classic calendar's part of the round.
  struct CalendarShare {
    LocalTime start;
    LocalTime end;
    bool with_series = false;
    std::optional<SharedRead> read;  // once a job has read it
  };

  // The share that can serve this job, or null.
  CalendarShare* share_for(std::int64_t calendar_id, LocalTime start, LocalTime end,
                           bool with_series);

  std::map<std::int64_t, CalendarShare> shares_;
};

}  // namespace tavrin
