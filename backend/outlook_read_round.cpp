/*
 * Lets jobs that read the same classic calendar share one Outlook read. The constructor merges
 * their windows into one share per calendar, window_events() fills a share when a job first needs
 * it, and later jobs get filtered copies of the same result. A share's range is fixed once the
 * constructor ends, so what was read always matches the range that share_for() compares with.
 */
#include "outlook_read_round.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/time_zone.h"
#include "recurrence.h"

namespace tavrin {
namespace {

// With the rule the classic reader applies to Outlook's whole-day selection, so that a slice
// holds what a read of the window alone would; the read's start order is kept.
std::vector<OutlookEvent> events_in(const std::vector<OutlookEvent>& events, LocalTime start,
                                    LocalTime end) {
  std::vector<OutlookEvent> kept;
  // Copies, since the shared read must stay whole for the calendar's later jobs.
  std::copy_if(events.begin(), events.end(), std::back_inserter(kept),
               [start, end](const OutlookEvent& event) {
                 return classic_event_in_window(event, start, end);
               });
  return kept;
}

}  // namespace

OutlookReadRound::OutlookReadRound(const std::vector<OutlookWindowRequest>& requests,
                                   std::chrono::system_clock::time_point now) {
  for (const OutlookWindowRequest& request : requests) {
    // New Outlook calendars are read from a store snapshot, not by Apple events.
    if (request.outlook_calendar_id < 0) continue;
    const SyncWindow window =
        window_around(now, local_time_zone(), request.days_back, request.days_ahead);
    // Inserts only for a calendar's first request; later ones widen the share. Windows of 1 to 10
    // March and 5 to 20 March become 1 to 20 March.
    const auto [share, first] = shares_.try_emplace(
        request.outlook_calendar_id,
        CalendarShare{window.start, window.end, request.include_recurring, std::nullopt});
    if (first) continue;
    share->second.start = std::min(share->second.start, window.start);
    share->second.end = std::max(share->second.end, window.end);
    share->second.with_series = share->second.with_series || request.include_recurring;
  }
  // Added once after merging, so the extra day does not grow with the number of requests: the
  // example then ends on 21 March.
  for (auto& [calendar_id, share] : shares_) share.end += date::days(1);
}

OutlookReadRound::CalendarShare* OutlookReadRound::share_for(std::int64_t calendar_id,
                                                             LocalTime start, LocalTime end,
                                                             bool with_series) {
  const auto found = shares_.find(calendar_id);
  if (found == shares_.end()) return nullptr;
  CalendarShare& share = found->second;
  // The window must lie wholly inside the share. A share read with series can also serve a job
  // that wants none, but not the other way round.
  const bool covered =
      share.start <= start && end <= share.end && (share.with_series || !with_series);
  return covered ? &share : nullptr;
}

OutlookCalendar::WindowEvents OutlookReadRound::window_events(OutlookCalendar& outlook,
                                                              std::optional<ActiveClient> client,
                                                              std::int64_t calendar_id,
                                                              LocalTime start, LocalTime end,
                                                              bool with_series) {
  const ActiveClient active = client ? *client : outlook.running_new_outlook();
  CalendarShare* share = active == ActiveClient::new_outlook
                             ? nullptr
                             : share_for(calendar_id, start, end, with_series);
  if (!share) return outlook.get_window_events(active, calendar_id, start, end, with_series);

  if (!share->read) {
    OutlookCalendar::WindowEvents read =
        outlook.get_window_events(active, calendar_id, share->start, share->end, share->with_series);
    // Stored only after the call has returned, so an exception leaves the share unread.
    share->read = SharedRead{std::move(read.events), std::move(read.series)};
  }
  OutlookCalendar::WindowEvents slice;
  slice.events = events_in(share->read->events, start, end);
  // The series are handed over whole, not cut to the window, and copied because other jobs may
  // need them.
  if (with_series) slice.series = share->read->series;
  return slice;
}

}  // namespace tavrin
