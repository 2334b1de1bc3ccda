// The result of one sync run: what it created, updated, deleted and left alone, the failures it
// met one by one, and the summary text the interface and the notifications show.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/app_error.h"

namespace tavrin {

struct SyncResult {
  std::int64_t created = 0;  // re-creations of missing copies included
  std::int64_t updated = 0;
  std::int64_t deleted = 0;  // deleted, hidden, or cancelled in Outlook
  std::int64_t skipped = 0;
  std::vector<std::string> errors;  // one text per failure, in order
  std::vector<std::string> created_titles;
  std::vector<std::string> updated_titles;
  std::vector<std::string> deleted_titles;
  std::int64_t held = 0;              // deletions the deletion guard held back for the user
  std::vector<std::string> warnings;  // what the user should review, though nothing failed

  std::int64_t total_changed() const { return created + updated + deleted; }

  // "2 created, 50 held, 5 unchanged, 1 errors": the non-zero parts in this order, plural forms for every
  // number; "No changes" when there are none.
  std::string summary() const;
};

// Asked by a run before each Google write: true once the service is stopping. The run then ends
// where it is, with every finished write and its mapping stored, so that the service stops within
// its bound whatever runs.
using StopRequested = std::function<bool()>;

// The end of a run cut short because the service is stopping; the run records it as one error.
class SyncStopped : public AppError {
 public:
  SyncStopped();
};

// Throws SyncStopped when `stop_requested` is given and answers true.
void end_run_if_stopping(const StopRequested& stop_requested);

// Throws `error` on when it is not one event's failure but the run's: SyncStopped (a request cut
// short by the stop), or GoogleAccessRevoked, which every later write of the run would repeat. The
// run then ends instead of going on with the next event.
void end_run_if_stopped_or_revoked(const std::exception& error);

}  // namespace tavrin
