// The job endpoints' part in pointing a job at another Google calendar: its copies are recorded as
// on their way before the job is saved, and the interface asks beforehand what becomes of them.
#include "api_state.h"
#include "backend_api_parts.h"
#include "copy_mover.h"
#include "sync_db.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin::api {
namespace {

// The account as the configuration store keeps it, so that a save naming it otherwise is no change.
SyncPair with_stored_account(SyncPair pair) {
  if (pair.google_account_id && pair.google_account_id->empty()) pair.google_account_id.reset();
  if (pair.google_account_id) pair.google_account_id = ascii_lower(*pair.google_account_id);
  return pair;
}

}  // namespace

SyncPair store_pair(ApiState& state, const SyncPair& pair) {
  const std::optional<SyncPair> stored = state.config().get_pair(pair.id);
  if (!stored || !is_repointed(*stored, with_stored_account(pair))) {
    return state.config().upsert_pair(pair);
  }
  // A run holds the lock while it writes to the calendar the copies are about to leave.
  const auto lock = state.try_lock_sync();
  if (!lock.owns_lock()) throw AppError::conflict(SYNC_RUNNING);
  if (state.db().get_synced_count(pair.id) > 0) record_repointing(state.db(), *stored);
  const SyncPair saved = state.config().upsert_pair(pair);
  state.log("Sync pair " + pair.id + " now writes to " + saved.google_calendar_id.value_or("") +
            "; its copies follow at its next sync");
  return saved;
}

Json repoint_preview(ApiState& state, const std::string& pair_id, const SyncPair& pair) {
  const std::optional<SyncPair> stored = state.config().get_pair(pair_id);
  if (!stored) throw AppError::not_found("Sync pair not found");
  const RepointCounts counts = repoint_counts(state.db(), *stored, with_stored_account(pair));
  return Json{{"moved", counts.moved}, {"replaced", counts.replaced}};
}

}  // namespace tavrin::api
