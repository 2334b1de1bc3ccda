// Undo of a job's last run: takes back what the run journal says that run wrote. Its inserts are
// deleted, its updates replaced by the copies' earlier bodies and its deletions restored under
// their fixed ids, each write conditional on the revision the run left, so a copy changed in
// Google since that run is never overwritten: it is refused and reported. The job's mappings are
// put back as they were before the run.
//
// Each step is marked in the journal before its Google write, and leaves the journal in the same
// transaction that puts the job's records back after it. A step found marked (the undo was cut
// short, or the write's answer was lost) is settled by reading its copy: when the undo's write is
// there the records are put back, else the run's records stand. The next undo settles such steps
// first, and so does the next run before it reads the records. Apart from those, the journal is
// used up either way.
//
// The user's later word wins over the journal: an event hidden in the app is left as the hide left
// it, and a copy deleted by the run is not brought back while the job's last Outlook read lacks its
// event (gone, or cancelled); both are reported as skipped.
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
  std::vector<UndoProblem> skipped;  // hidden in the app, or gone from Outlook
};

// {"undone", "refused": [{"title", "reason"}], "failed": [...], "skipped": [...]}.
nlohmann::ordered_json to_json(const UndoReport& report);

// Takes back the job's last run in `calendar_id`, its writes in reverse order. Throws AppError
// (409) NOTHING_TO_UNDO when the job has no journal, and UNREADABLE_JOURNAL when it cannot be read.
UndoReport undo_last_run(GoogleCalendar& google, SyncDB& db, const std::string& pair_id,
                         const std::string& calendar_id);

// Settles every step of an undo cut short: puts the records back where its write is in Google and
// takes the mark away where it is not, so that the journal can then be dropped. Google's and the
// database's failures reach the caller, and the steps not reached stay marked.
void finish_interrupted_undo(GoogleCalendar& google, SyncDB& db, const std::string& pair_id,
                             const std::string& calendar_id);

}  // namespace tavrin
