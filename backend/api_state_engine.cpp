// The sync runner of the service: a SyncEngine run with the job's Google client.
#include <algorithm>
#include <limits>

#include "api_state.h"
#include "copy_mover.h"
#include "outlook_window.h"
#include "sync_db.h"
#include "sync_engine.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

// No range is enforced on a job's window; a number beyond the engine's is taken as its limit.
int window_days(std::int64_t days) {
  return static_cast<int>(std::clamp<std::int64_t>(days, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

SyncRequest sync_request(const SyncPair& pair, bool delete_removed) {
  const OutlookWindowRequest window = outlook_window_request(pair);
  return SyncRequest{.outlook_calendar_id = window.outlook_calendar_id,
                     .google_calendar_id = pair.google_calendar_id.value_or(""),
                     .days_back = window.days_back,
                     .days_ahead = window.days_ahead,
                     .include_recurring = window.include_recurring,
                     .delete_removed = delete_removed,
                     .copy_attendees = pair.copy_attendees,
                     .pair_id = pair.id,
                     .deletion_guard_percent = pair.deletion_guard_percent()};
}

}  // namespace

OutlookWindowRequest outlook_window_request(const SyncPair& pair) {
  return {.outlook_calendar_id = pair.outlook_calendar_id.value_or(0),
          .days_back = window_days(pair.days_back),
          .days_ahead = window_days(pair.days_ahead),
          .include_recurring = pair.include_recurring};
}

EngineSyncRunner::EngineSyncRunner(GoogleAccountManager& accounts, SyncDB& db,
                                   OutlookCalendar& outlook, native_sync::SnapshotSource& snapshots,
                                   std::function<void(const std::string&)> log,
                                   StopRequested stop_requested)
    : accounts_(accounts),
      db_(db),
      outlook_(outlook),
      snapshots_(snapshots),
      log_(std::move(log)),
      stop_requested_(std::move(stop_requested)) {}

// The job's copies follow it to its new calendar before it syncs there: until every one has, its
// mappings name copies the new calendar does not have.
SyncResult EngineSyncRunner::run(const SyncPair& pair, bool delete_removed,
                                 OutlookReadRound* shared_reads) {
  const ClientForCalendar client_for = [this](const std::optional<std::string>& account_id,
                                              const std::string& calendar_id) {
    return accounts_.resolve_client_for_pair(account_id, calendar_id);
  };
  MoveReport moves = move_pending_copies(db_, pair, client_for, log_, stop_requested_);
  if (!moves.errors.empty()) {
    SyncResult result;
    result.errors = std::move(moves.errors);
    return result;
  }
  const std::shared_ptr<GoogleCalendar> client =
      accounts_.resolve_client_for_pair(pair.google_account_id, pair.google_calendar_id);
  SyncEngine engine(*client, db_, outlook_, snapshots_, log_, {}, stop_requested_);
  return engine.sync(sync_request(pair, delete_removed), shared_reads);
}

// Without the run's log: a preview says nothing about reading or writing.
SyncPreview EngineSyncRunner::preview(const SyncPair& pair, bool delete_removed) {
  const std::shared_ptr<GoogleCalendar> client =
      accounts_.resolve_client_for_pair(pair.google_account_id, pair.google_calendar_id);
  SyncEngine engine(*client, db_, outlook_, snapshots_);
  return engine.preview(sync_request(pair, delete_removed));
}

DriftReport EngineSyncRunner::check_copies(const SyncPair& pair) {
  // Copies still in the calendar the job left would all count as deleted from its new one.
  if (!db_.get_pending_moves(pair.id).empty()) throw AppError::conflict(COPIES_MOVING);
  const std::shared_ptr<GoogleCalendar> client =
      accounts_.resolve_client_for_pair(pair.google_account_id, pair.google_calendar_id);
  return check_google_copies(*client, db_, pair, std::chrono::system_clock::now());
}

}  // namespace tavrin
