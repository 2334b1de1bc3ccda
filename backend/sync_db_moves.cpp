// SyncDB: the copies on their way to a job's new Google calendar. A row is written before the job
// is saved with its new calendar and goes in the same transaction as the change of the copy's
// mapping, so that a move cut short anywhere is finished by the next run, copy by copy.
#include "sync_db.h"
#include "util/sqlite.h"

namespace tavrin {

std::int64_t SyncDB::record_pending_moves(std::string_view pair_id,
                                          std::string_view from_calendar_id,
                                          const std::optional<std::string>& from_account_id) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  db.run(
      "INSERT INTO pending_moves (pair_id, outlook_id, from_calendar_id, from_account_id) "
      "SELECT pair_id, outlook_id, ?, ? FROM sync_map WHERE pair_id = ? "
      "ON CONFLICT (pair_id, outlook_id) DO NOTHING",
      from_calendar_id, from_account_id, pair_id);
  // Both are about the calendar the copies leave.
  db.run("DELETE FROM run_journal WHERE pair_id = ?", pair_id);
  db.run("DELETE FROM google_drift WHERE pair_id = ?", pair_id);
  db.run("DELETE FROM drift_checks WHERE pair_id = ?", pair_id);
  sqlite::Statement count =
      db.query("SELECT COUNT(*) FROM pending_moves WHERE pair_id = ?", pair_id);
  count.step();
  const std::int64_t pending = count.integer(0);
  transaction.commit();
  return pending;
}

std::vector<PendingMove> SyncDB::get_pending_moves(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  sqlite::Statement row = connection().query(
      "SELECT m.outlook_id, m.google_event_id, m.subject, p.from_calendar_id, p.from_account_id "
      "FROM pending_moves p JOIN sync_map m ON m.pair_id = p.pair_id AND m.outlook_id = "
      "p.outlook_id WHERE p.pair_id = ? ORDER BY p.rowid",
      pair_id);
  std::vector<PendingMove> moves;
  while (row.step()) {
    moves.push_back({row.text(0).value_or(""), row.text(1).value_or(""), row.text(2),
                     row.text(3).value_or(""), row.text(4)});
  }
  return moves;
}

void SyncDB::settle_moved_copy(std::string_view pair_id, std::string_view outlook_id,
                               std::string_view google_event_id, std::string_view etag) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  db.run("UPDATE sync_map SET google_event_id = ? WHERE pair_id = ? AND outlook_id = ?",
         google_event_id, pair_id, outlook_id);
  db.run("DELETE FROM pending_moves WHERE pair_id = ? AND outlook_id = ?", pair_id, outlook_id);
  if (!etag.empty()) remember_revision(pair_id, outlook_id, google_event_id, etag);
  transaction.commit();
}

void SyncDB::forget_unmoved_copy(std::string_view pair_id, std::string_view outlook_id) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  for (const char* table : {"sync_map", "pending_moves", "copy_revisions", "held_deletions"}) {
    db.run("DELETE FROM " + std::string(table) + " WHERE pair_id = ? AND outlook_id = ?", pair_id,
           outlook_id);
  }
  transaction.commit();
}

void SyncDB::drop_pending_move(std::string_view pair_id, std::string_view outlook_id) {
  std::lock_guard lock(mutex_);
  connection().run("DELETE FROM pending_moves WHERE pair_id = ? AND outlook_id = ?", pair_id,
                   outlook_id);
}

void SyncDB::clear_pending_moves(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  connection().run("DELETE FROM pending_moves WHERE pair_id = ?", pair_id);
}

}  // namespace tavrin
