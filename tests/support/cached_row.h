// A row of the calendar view's cache for tests: one event of a job with its subject and times,
// pending, captured at a fixed time.
#pragma once

#include <string>

#include "sync_db.h"

namespace tavrin::test {

inline EventCacheRow cached_row(const std::string& pair_id, const std::string& outlook_id,
                                const std::string& subject, const std::string& start,
                                const std::string& end) {
  EventCacheRow row;
  row.pair_id = pair_id;
  row.outlook_id = outlook_id;
  row.subject = subject;
  row.start_time = start;
  row.end_time = end;
  row.status = "pending";
  row.status_detail = "Not yet synced to Google";
  row.captured_at = "2026-03-01T08:00:00";
  return row;
}

}  // namespace tavrin::test
