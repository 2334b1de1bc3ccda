// Undo of a job's last run: takes back what the run journal says that run wrote. Its inserts are
// deleted, its updates replaced by the copies' earlier bodies and its deletions restored under
// their fixed ids, each write conditional on the revision the run left, so a copy changed in
// Google since that run is never overwritten: it is refused and reported. The job's mappings are
// put back as they were before the run. The journal is used up either way.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace tavrin {

class GoogleCalendar;
class SyncDB;

inline constexpr const char* NOTHING_TO_UNDO = "Nothing to undo for this job.";

struct UndoProblem {
  std::string title;
  std::string reason;
};

struct UndoReport {
  std::int64_t undone = 0;
  std::vector<UndoProblem> refused;  // changed in Google since the run
  std::vector<UndoProblem> failed;   // Google or the database failed
};

// {"undone", "refused": [{"title", "reason"}], "failed": [{"title", "reason"}]}.
nlohmann::ordered_json to_json(const UndoReport& report);

// Takes back the job's last run in `calendar_id`, its writes in reverse order. Throws AppError
// (409) NOTHING_TO_UNDO when the job has no journal.
UndoReport undo_last_run(GoogleCalendar& google, SyncDB& db, const std::string& pair_id,
                         const std::string& calendar_id);

}  // namespace tavrin
