// Where the classic Outlook reader keeps the event rows it fetched, by calendar, so that a later
// read fetches only the events whose modification date changed. Abstract so that the reader does
// not depend on the sync database (SyncDB implements it) and tests can give it a double. A store
// is shared by every read of the service and must be safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// One event's row as the reader fetched it: the raw row text (classic_rows) and the two fields
// the reader compares without reading it whole.
struct StoredOutlookRow {
  std::string outlook_id;
  std::string modified;
  std::string row;

  bool operator==(const StoredOutlookRow&) const = default;
};

// The same, its row pointing into the answer of a read in progress.
struct FetchedOutlookRow {
  std::string outlook_id;
  std::string modified;
  std::string_view row;
};

// What a successful read changes in a calendar's rows.
struct OutlookRowChanges {
  bool replace_all = false;              // drop every row of the calendar first
  std::vector<FetchedOutlookRow> fetched;  // in place of the rows with their ids
  std::vector<std::string> gone;         // ids no longer in the calendar
};

class OutlookRowStore {
 public:
  virtual ~OutlookRowStore() = default;
  // The calendar's rows, in no particular order; none when it has none. Throws AppError when the
  // store cannot be read.
  virtual std::vector<StoredOutlookRow> outlook_rows(std::int64_t calendar_id) = 0;
  // All of `changes` or, on an AppError, none of them.
  virtual void save_outlook_rows(std::int64_t calendar_id, const OutlookRowChanges& changes) = 0;
};

}  // namespace tavrin
