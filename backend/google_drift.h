// google_drift: what became of a job's copies in Google behind its back. A check reads the job's
// own copies (by the ids of its mappings; never another event of the calendar, and never a write)
// and finds those deleted in Google (gone or cancelled) and those edited since the job's last
// write (their revision is no longer the one that write left). The findings are kept per event,
// shown in the calendar view, and a repair hands the drifted copies to the next run to write again.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tavrin {

class GoogleCalendar;
class SyncDB;
struct JobSummary;
struct SyncPair;

// A check of a job's copies at most this often in the background.
inline constexpr std::chrono::hours DRIFT_CHECK_PERIOD{24};

struct DriftReport {
  std::int64_t checked = 0;
  std::int64_t changed_in_google = 0;
  std::int64_t deleted_in_google = 0;
  std::string checked_at;  // local ISO 8601 time, as the database stores times
};

// {"checked", "changed_in_google", "deleted_in_google", "checked_at"}.
nlohmann::ordered_json to_json(const DriftReport& report);

// "12 checked, 1 changed and 2 deleted in Google", for the activity log.
std::string drift_report_text(const DriftReport& report);

// The job's `google_drift` member: {"changed", "deleted", "checked_at" (null when never)}.
nlohmann::ordered_json drift_summary(const JobSummary& job);

// Checks the job's mapped copies in its Google calendar at `now` (the job's window is listed, a
// copy outside it is fetched by id), records the findings and shows them in the calendar view.
// Google's read failures reach the caller; nothing is recorded then.
DriftReport check_google_copies(GoogleCalendar& google, SyncDB& db, const SyncPair& pair,
                                std::chrono::system_clock::time_point now);

// Whether the background should check the job at `now`: never checked, or last checked
// DRIFT_CHECK_PERIOD or longer ago.
bool drift_check_due(SyncDB& db, const std::string& pair_id,
                     std::chrono::system_clock::time_point now);

// Makes the next run of the job write its drifted copies again: a classic job's mapping loses its
// change marker, so the run replaces the copy (and brings a deleted one back under its id); a New
// Outlook job, which compares Google itself, forgets the mapping of a deleted copy, so the run
// restores the copy under its fixed id instead of refusing to. Answers how many were handed over.
std::int64_t prepare_repair(SyncDB& db, const SyncPair& pair);

}  // namespace tavrin
