// SyncDB: classic Outlook's event rows as the reader last fetched them, by calendar. A read
// writes what it fetched in one transaction, so the rows of a calendar are always rows Outlook
// gave, each with the modification date it had when it was read.
#include "sync_db.h"
#include "util/sqlite.h"

namespace tavrin {

std::vector<StoredOutlookRow> SyncDB::outlook_rows(std::int64_t calendar_id) {
  std::lock_guard lock(mutex_);
  sqlite::Statement row = connection().query(
      "SELECT outlook_id, modified, row FROM outlook_rows WHERE calendar_id = ?", calendar_id);
  std::vector<StoredOutlookRow> rows;
  while (row.step()) {
    rows.push_back({row.text(0).value_or(""), row.text(1).value_or(""), row.text(2).value_or("")});
  }
  return rows;
}

void SyncDB::save_outlook_rows(std::int64_t calendar_id, const OutlookRowChanges& changes) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  if (changes.replace_all) db.run("DELETE FROM outlook_rows WHERE calendar_id = ?", calendar_id);
  for (const std::string& outlook_id : changes.gone) {
    db.run("DELETE FROM outlook_rows WHERE calendar_id = ? AND outlook_id = ?", calendar_id,
           outlook_id);
  }
  for (const FetchedOutlookRow& fetched : changes.fetched) {
    db.run(
        "INSERT INTO outlook_rows (calendar_id, outlook_id, modified, row) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (calendar_id, outlook_id) DO UPDATE SET modified = excluded.modified, "
        "row = excluded.row",
        calendar_id, fetched.outlook_id, fetched.modified, fetched.row);
  }
  transaction.commit();
}

}  // namespace tavrin
