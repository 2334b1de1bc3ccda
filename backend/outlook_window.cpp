/*
 * Reads the window either through the shared round or straight from the calendar, merges the
 * series records into the window's events, and has expand_recurring_series turn the list into the
 * result's map. The window is computed once, and the same value goes to the read, the expansion
 * and the result, so the three agree on its bounds. Only the read is turned into an
 * OutlookReadError; an exception from a later step passes through unchanged.
 */
#include "outlook_window.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "outlook_calendar.h"
#include "outlook_read_round.h"
#include "platform/time_zone.h"

namespace tavrin {
namespace {

// An event flagged both recurring and occurrence is no master; is_changed_occurrence takes it
// instead.
bool is_series_master(const OutlookEvent& event) {
  return flag(event.is_recurring) && !flag(event.is_occurrence);
}

// Wider than is_series_master: an occurrence counts even when its recurring flag is not set.
bool belongs_to_a_series(const OutlookEvent& event) {
  return flag(event.is_recurring) || flag(event.is_occurrence);
}

bool is_changed_occurrence(const OutlookEvent& event) { return flag(event.is_occurrence); }

// The series records the window read did not already return, in the series read's order: the
// masters, and the changed occurrences that lie outside the window, which the expansion needs to
// leave out the occurrences they were moved from.
void append_series_outside_window(std::vector<OutlookEvent>& events,
                                  std::vector<OutlookEvent> series, const LogFunction& log) {
  std::unordered_set<std::string> read_ids;
  for (const OutlookEvent& event : events) read_ids.insert(event.id_text());
  std::size_t added_masters = 0;
  for (OutlookEvent& record : series) {
    const bool master = is_series_master(record);
    // The id is inserted only for a master or a changed occurrence, and the insert is also the
    // duplicate test. With A read in the window and masters A, B, B in the series, only the first
    // B is appended and the count is 1.
    if (!(master || is_changed_occurrence(record)) || !read_ids.insert(record.id_text()).second) {
      continue;
    }
    // The record is moved from here, so `master` had to be worked out before.
    events.push_back(std::move(record));
    if (master) ++added_masters;
  }
  if (added_masters > 0) {
    log("Found " + std::to_string(added_masters) +
        " additional recurring master(s) outside date range");
  }
}

}  // namespace

OutlookWindowRead collect_outlook_events(OutlookCalendar& outlook, const OutlookWindowRequest& request,
                                         const LogFunction& log,
                                         std::chrono::system_clock::time_point now,
                                         std::optional<ActiveClient> active_client,
                                         OutlookReadRound* shared_reads) {
  const SyncWindow window =
      window_around(now, local_time_zone(), request.days_back, request.days_ahead);
  log("Fetching Outlook events (" + std::to_string(request.days_back) + "d back, " +
      std::to_string(request.days_ahead) + "d ahead)...");

  OutlookCalendar::WindowEvents read;
  try {
    read = shared_reads ? shared_reads->window_events(outlook, active_client,
                                                      request.outlook_calendar_id, window.start,
                                                      window.end, request.include_recurring)
                        : outlook.get_window_events(active_client, request.outlook_calendar_id,
                                                    window.start, window.end,
                                                    request.include_recurring);
  } catch (const std::exception& error) {
    throw OutlookReadError(std::string("Outlook read failed: ") + error.what(), error.what());
  }
  std::vector<OutlookEvent>& events = read.events;
  log("Found " + std::to_string(events.size()) + " Outlook events in date-range query");

  if (request.include_recurring) {
    append_series_outside_window(events, std::move(read.series), log);
  } else {
    // Removes series records that the read returned although it was asked for none, so that the
    // expansion below gets single events only.
    std::erase_if(events, belongs_to_a_series);
  }
  ExpandedRead expanded = expand_recurring_series(std::move(events), window, log);
  return {std::move(expanded.events), window, std::move(expanded.unreadable_series)};
}

}  // namespace tavrin
