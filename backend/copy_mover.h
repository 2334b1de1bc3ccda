// Carries a job's copies to its new Google calendar after the user pointed the job at another one.
// Within one Google account each copy is moved with events.move, which creates nothing, so no copy
// can be made twice; a copy Google will not move, and every copy when the new calendar belongs to
// another account, is deleted where it is and made anew in the new calendar by the sync that
// follows. That deletion is what the user chose by changing the calendar, so the deletion guard
// does not hold it.
//
// Progress lives in the database: the save records every mapped copy as on its way (with the
// calendar and account it is in) before the job names its new calendar, and each copy leaves that
// record in the same transaction that changes its mapping. A move cut short anywhere is finished
// by the next run, which carries out the pending moves before it syncs: a copy found gone from its
// old calendar is looked for in the new one (a move keeps the event id) and adopted there, or
// else made anew.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_store.h"
#include "recurrence.h"
#include "sync_result.h"

namespace tavrin {

class GoogleCalendar;
class SyncDB;

// Why the copies of a job cannot be checked in Google now.
inline constexpr const char* COPIES_MOVING =
    "This job's copies are moving to its new Google calendar. Sync it to finish the move.";

// True when saving `target` over the stored `stored` points the job at another Google calendar
// or account.
bool is_repointed(const SyncPair& stored, const SyncPair& target);

// What a save of `target` over the stored job `stored` would do to the job's copies.
struct RepointCounts {
  std::int64_t moved = 0;     // moved to the new calendar of the same account
  std::int64_t replaced = 0;  // deleted from another account's calendar and made anew
};
RepointCounts repoint_counts(SyncDB& db, const SyncPair& stored, const SyncPair& target);

// Before the job is saved with another calendar: its mapped copies are on their way from the
// calendar of `stored`, unless an earlier change that no run carried out yet left them elsewhere.
void record_repointing(SyncDB& db, const SyncPair& stored);

// The Google client of `account_id` (none: whichever account sees the calendar) for `calendar_id`.
using ClientForCalendar = std::function<std::shared_ptr<GoogleCalendar>(
    const std::optional<std::string>& account_id, const std::string& calendar_id)>;

struct MoveReport {
  std::int64_t moved = 0;
  std::int64_t replaced = 0;         // deleted where they were; the sync makes them anew
  std::vector<std::string> errors;   // copies still on their way, one text each
};

// Carries out the pending moves of `pair` (as it runs: calendar and account set) to its calendar,
// copy by copy. A copy that fails stays on its way for the next run; the run must then not sync,
// since the job's mappings do not all name its calendar yet. Asks `stop_requested` before each
// Google write.
MoveReport move_pending_copies(SyncDB& db, const SyncPair& pair,
                               const ClientForCalendar& client_for, const LogFunction& log,
                               const StopRequested& stop_requested = {});

}  // namespace tavrin
