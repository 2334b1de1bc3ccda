/*
 * Keeps the sync state of the jobs in one SQLite file: which Outlook event has which Google copy,
 * the rows of the calendar view, the journal of a run's writes, deletions awaiting a decision and
 * findings about copies changed in Google. The constructor makes the file private and sets up the
 * schema through a connection that opens on first use and again after close(). Calls from outside
 * take one mutex, and writes that belong together share a transaction. Summaries, mappings and row
 * digests held in memory carry a version made of this connection's writes and other connections'
 * commits, and count only while it still matches.
 */
#include "sync_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "paths.h"
#include "util/app_error.h"
#include "util/fingerprint.h"
#include "util/local_time.h"
#include "util/sqlite.h"

namespace tavrin {
namespace {

using namespace std::chrono;

// The default constructor resolves this name through data_file(); the other constructor takes a
// whole path instead.
constexpr const char* DATABASE_FILE_NAME = "sync_state.db";

// Set on every new connection. The busy timeout comes first so that the switch to WAL waits for a
// lock like every later statement. The schema version lives in user_version, which the schema
// set-up reads and writes inside its transaction.
//
// synchronous = NORMAL: under WAL a commit is durable once the operating system has it, so a crash
// or kill of the backend loses nothing, and the WAL is synced at every checkpoint, so the file
// never corrupts. Only a crash of the whole system or a power cut can take back the last commits
// (a mapping lost that way makes its Google copy again on the next run). FULL would wait for the
// disk on every commit, and a sync commits a mapping for every event it writes: about a
// millisecond each, longer than a Google insert on a fast link. (On macOS, fsync does not empty
// the drive's cache either, so FULL never promised more than this there.)
//
// cache_size = -512 (KiB): SQLite's default lets each connection's page cache grow to 2 MB, which a
// first sync's writes fill and the connection then keeps. The database file stays in the system's
// file cache, so a page that no longer fits costs a read from memory, not from the disk.
constexpr const char* CONNECTION_PRAGMAS =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = -512;";

// ---------------------------------------------------------------------------------------------
// Schema

// Recorded in user_version for later releases; this one checks the layout itself on every open.
constexpr std::int64_t SCHEMA_VERSION = 3;

// Kept apart from the other tables because key_mappings_by_job runs it alone, between renaming the
// old table and copying its rows. When set_up_schema runs it again afterwards, IF NOT EXISTS makes
// it do nothing.
constexpr const char* CREATE_SYNC_MAP = R"(
CREATE TABLE IF NOT EXISTS sync_map (
  pair_id TEXT NOT NULL DEFAULT 'default',
  outlook_id TEXT NOT NULL,
  google_event_id TEXT NOT NULL,
  outlook_modified TEXT,
  subject TEXT,
  synced_at TEXT NOT NULL,
  PRIMARY KEY (pair_id, outlook_id)
);)";

// Run at every start after the migrations: creates whatever is missing.
constexpr const char* CREATE_OTHER_TABLES = R"(
CREATE TABLE IF NOT EXISTS event_cache_captures (
  pair_id TEXT PRIMARY KEY,
  captured_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS native_source_state (
  pair_id TEXT PRIMARY KEY,
  calendar_id INTEGER NOT NULL,
  migrated_at TEXT NOT NULL,
  preserved_legacy_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sync_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL,
  action TEXT NOT NULL,
  subject TEXT,
  detail TEXT
);
CREATE TABLE IF NOT EXISTS event_cache (
  pair_id TEXT NOT NULL,
  outlook_id TEXT NOT NULL,
  subject TEXT,
  location TEXT,
  description TEXT,
  start_time TEXT,
  end_time TEXT,
  all_day INTEGER NOT NULL DEFAULT 0,
  timezone TEXT,
  is_private INTEGER NOT NULL DEFAULT 0,
  free_busy TEXT,
  is_occurrence INTEGER NOT NULL DEFAULT 0,
  organizer TEXT,
  attendees TEXT,
  attendee_count INTEGER NOT NULL DEFAULT 0,
  has_reminder INTEGER NOT NULL DEFAULT 0,
  reminder_minutes INTEGER NOT NULL DEFAULT 0,
  modified TEXT,
  cancelled INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  status_detail TEXT,
  google_event_id TEXT,
  synced_at TEXT,
  captured_at TEXT NOT NULL,
  PRIMARY KEY (pair_id, outlook_id)
);
CREATE INDEX IF NOT EXISTS event_cache_range ON event_cache (start_time, end_time);
CREATE TABLE IF NOT EXISTS held_deletions (
  pair_id TEXT NOT NULL,
  outlook_id TEXT NOT NULL,
  subject TEXT,
  state TEXT NOT NULL,
  held_at TEXT NOT NULL,
  PRIMARY KEY (pair_id, outlook_id)
);
CREATE TABLE IF NOT EXISTS guarded_deletions (
  pair_id TEXT NOT NULL,
  deleted_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS run_journal (
  pair_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  kind TEXT NOT NULL,
  outlook_id TEXT NOT NULL,
  google_event_id TEXT NOT NULL,
  subject TEXT,
  etag TEXT,
  previous_body TEXT,
  previous_google_event_id TEXT,
  previous_modified TEXT,
  previous_subject TEXT,
  previous_synced_at TEXT,
  undo_started INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (pair_id, position)
);
CREATE TABLE IF NOT EXISTS copy_revisions (
  pair_id TEXT NOT NULL,
  outlook_id TEXT NOT NULL,
  google_event_id TEXT NOT NULL,
  etag TEXT NOT NULL,
  PRIMARY KEY (pair_id, outlook_id)
);
CREATE TABLE IF NOT EXISTS google_drift (
  pair_id TEXT NOT NULL,
  outlook_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  PRIMARY KEY (pair_id, outlook_id)
);
CREATE TABLE IF NOT EXISTS drift_checks (
  pair_id TEXT PRIMARY KEY,
  checked_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pending_moves (
  pair_id TEXT NOT NULL,
  outlook_id TEXT NOT NULL,
  from_calendar_id TEXT NOT NULL,
  from_account_id TEXT,
  PRIMARY KEY (pair_id, outlook_id)
);
CREATE TABLE IF NOT EXISTS hidden_events (
  pair_id TEXT NOT NULL,
  outlook_id TEXT NOT NULL,
  subject TEXT,
  hidden_at TEXT NOT NULL,
  PRIMARY KEY (pair_id, outlook_id)
);
CREATE TABLE IF NOT EXISTS outlook_rows (
  calendar_id INTEGER NOT NULL,
  outlook_id TEXT NOT NULL,
  modified TEXT NOT NULL,
  row TEXT NOT NULL,
  PRIMARY KEY (calendar_id, outlook_id)
);)";

// What the layout checks need to know of a column. They compare the table that is really in the
// file, not a recorded version.
struct ColumnInfo {
  std::string name;
  std::int64_t key_position;  // 1-based position in the primary key, 0 when not in it
};

std::vector<ColumnInfo> table_columns(sqlite::Database& db, std::string_view table) {
  sqlite::Statement statement = db.query("SELECT name, pk FROM pragma_table_info(?)", table);
  std::vector<ColumnInfo> columns;
  while (statement.step()) {
    columns.push_back({statement.text(0).value_or(""), statement.integer(1)});
  }
  return columns;
}

bool has_column(const std::vector<ColumnInfo>& columns, std::string_view name) {
  return std::any_of(columns.begin(), columns.end(),
                     [name](const ColumnInfo& column) { return column.name == name; });
}

// Takes its own copy of the columns because it filters and sorts them. A key of (pair_id,
// outlook_id) leaves two columns in that order and passes; a key of outlook_id alone leaves one,
// and (outlook_id, pair_id) leaves two in the wrong order, so both of these are rebuilt.
bool is_keyed_by_job(std::vector<ColumnInfo> columns) {
  std::erase_if(columns, [](const ColumnInfo& column) { return column.key_position == 0; });
  std::sort(columns.begin(), columns.end(), [](const ColumnInfo& a, const ColumnInfo& b) {
    return a.key_position < b.key_position;
  });
  return columns.size() == 2 && columns[0].name == "pair_id" && columns[1].name == "outlook_id";
}

// Mappings keyed by (pair_id, outlook_id). The single-job release keyed them by outlook_id alone
// and had no pair_id; a later layout had pair_id under another key. Rows keep their own job id (a
// missing or NULL one becomes the default job); of two rows that meet on the new key, the later
// one stays.
void key_mappings_by_job(sqlite::Database& db) {
  const std::vector<ColumnInfo> columns = table_columns(db, "sync_map");
  // Without a table there is nothing to convert; set_up_schema creates it right after the
  // migrations.
  if (columns.empty() || is_keyed_by_job(columns)) return;
  // Both forms use the numbered parameter ?1 once, so the copy below binds the same single value
  // whichever is chosen. Without a pair_id column, naming it in the SELECT would be an error,
  // hence the bare parameter.
  const std::string job_id = has_column(columns, "pair_id") ? "COALESCE(pair_id, ?1)" : "?1";
  // INSERT OR REPLACE together with ORDER BY rowid decides which duplicate survives. If rowid 3
  // has a NULL pair_id and rowid 8 the default job's id for the same event, both meet on one key;
  // row 8 is inserted last and replaces row 3. Without the ORDER BY the winner would be left to
  // the query plan.
  const std::string copy_rows =
      "INSERT OR REPLACE INTO sync_map "
      "(pair_id, outlook_id, google_event_id, outlook_modified, subject, synced_at) SELECT " +
      job_id +
      ", outlook_id, google_event_id, outlook_modified, subject, synced_at "
      "FROM sync_map_old ORDER BY rowid";
  // The rename has to come first: with the old table still under its name, CREATE TABLE IF NOT
  // EXISTS would find it and change nothing.
  db.execute("ALTER TABLE sync_map RENAME TO sync_map_old");
  db.execute(CREATE_SYNC_MAP);
  db.run(copy_rows, DEFAULT_PAIR_ID);
  db.execute("DROP TABLE sync_map_old");
}

// The event cache with exactly the columns of EVENT_CACHE_COLUMNS. Another cache is dropped, not
// converted: it is disposable and the next refresh or sync rebuilds it.
void drop_outdated_event_cache(sqlite::Database& db) {
  const std::vector<ColumnInfo> columns = table_columns(db, "event_cache");
  if (columns.empty()) return;
  std::set<std::string_view> names;
  for (const ColumnInfo& column : columns) names.insert(column.name);
  // Compared as sets, so a different column order is accepted, while one missing or additional
  // column has the cache dropped. The order does not matter because the statements of this class
  // name their columns.
  if (names == std::set<std::string_view>(EVENT_CACHE_COLUMNS.begin(), EVENT_CACHE_COLUMNS.end())) {
    return;
  }
  db.execute("DROP TABLE event_cache");
  // A capture time describes the rows it was stored with, so it goes with them. The table is
  // created again by set_up_schema, like the event cache itself.
  db.execute("DROP TABLE IF EXISTS event_cache_captures");
}

// An undo marks a journal entry before its Google write, so that an undo cut short is found again;
// journals written before undo marked its steps have none marked.
void add_undo_marks(sqlite::Database& db) {
  const std::vector<ColumnInfo> columns = table_columns(db, "run_journal");
  // An absent table needs no change here, since CREATE_OTHER_TABLES already creates it with the
  // column.
  if (columns.empty() || has_column(columns, "undo_started")) return;
  // SQLite adds a NOT NULL column to a table with rows only when it has a non-NULL default; here
  // that default also marks the existing steps as not started.
  db.execute("ALTER TABLE run_journal ADD COLUMN undo_started INTEGER NOT NULL DEFAULT 0");
}

std::int64_t single_integer(sqlite::Statement statement) {
  if (!statement.step()) throw AppError("Database error: a query returned no row");
  return statement.integer(0);
}

// The layout checks run on every open, whatever user_version says: a release from before schema
// versions rebuilds the event cache in its own layout and keeps the version it finds, and a file
// restored from a backup can pair any version with any layout. Each check is one short look at a
// table.
void set_up_schema(sqlite::Database& db) {
  // SQLite's schema changes are transactional. One transaction around all steps keeps a failure
  // between the rename and the copy of sync_map from leaving the mappings stranded in
  // sync_map_old.
  sqlite::Transaction transaction(db);
  // The migrations come before the CREATE statements, because IF NOT EXISTS accepts a table of any
  // layout. An outdated event cache is dropped here and created anew below within the same
  // transaction.
  key_mappings_by_job(db);
  drop_outdated_event_cache(db);
  add_undo_marks(db);
  db.execute(CREATE_SYNC_MAP);
  db.execute(CREATE_OTHER_TABLES);
  // A database of a later release keeps its version.
  if (single_integer(db.query("PRAGMA user_version")) < SCHEMA_VERSION) {
    db.execute("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION));
  }
  transaction.commit();
}

// ---------------------------------------------------------------------------------------------
// The connection

// The database, its WAL and its shared-memory index hold event subjects and attendee addresses.
// SQLite gives the latter two the database file's mode, so a database file created owner-only
// (0600) before SQLite opens it keeps all three so; the files of an earlier start are tightened.
void make_database_files_private(const std::filesystem::path& path) {
  // A file that cannot be created here is reported by SQLite, which tries the same.
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  }
  // SQLite names the WAL and its shared-memory index after the database file with these suffixes.
  // The permissions are replaced, not added to, so that access for group and others is taken away
  // from files that already had it.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path file = path.string() + suffix;
    std::error_code error;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, error);
    // The WAL and index files normally exist only while the database is in use, so a missing one
    // is expected. Any other error stops the start, because the file might then stay readable for
    // others.
    if (error && error != std::errc::no_such_file_or_directory) {
      throw AppError("Could not make the database file " + file.string() + " private: " +
                     error.message());
    }
  }
}

// The busy timeout, synchronous and cache_size settings belong to a connection and not to the
// file, so they have to be set again each time connection() opens one after close().
std::unique_ptr<sqlite::Database> open_connection(const std::filesystem::path& path) {
  auto db = std::make_unique<sqlite::Database>(path);
  db->execute(CONNECTION_PRAGMAS);
  return db;
}

// ---------------------------------------------------------------------------------------------
// Rows

std::string text_or_empty(const sqlite::Statement& row, int column) {
  // NULL and an empty string become the same here. Columns where the difference matters, such as a
  // mapping's subject or outlook_modified, are read with row.text() instead.
  return row.text(column).value_or(std::string());
}

// read_mapping reads these columns by index, 0 for pair_id up to 5 for synced_at, so a change of
// order here has to be made there too.
constexpr const char* MAPPING_COLUMNS =
    "pair_id, outlook_id, google_event_id, outlook_modified, subject, synced_at";

Mapping read_mapping(const sqlite::Statement& row) {
  return Mapping{text_or_empty(row, 0), text_or_empty(row, 1), text_or_empty(row, 2),
                 row.text(3),           row.text(4),           text_or_empty(row, 5)};
}

// The members of an event cache row in column order: the one list that both writing and reading
// go through.
template <typename Row>
auto event_cache_fields(Row& row) {
  // std::tie gives references, so reading assigns straight into the row's members, and a const row
  // gives const references for binding. The order has to be that of EVENT_CACHE_COLUMNS, from
  // which the SELECT and the INSERT are built.
  return std::tie(row.pair_id, row.outlook_id, row.subject, row.location, row.description,
                  row.start_time, row.end_time, row.all_day, row.timezone, row.is_private,
                  row.free_busy, row.is_occurrence, row.organizer, row.attendees,
                  row.attendee_count, row.has_reminder, row.reminder_minutes, row.modified,
                  row.cancelled, row.status, row.status_detail, row.google_event_id, row.synced_at,
                  row.captured_at);
}
// Only the number of members is checked. Two members of the same type that change places in the
// list above still compile, and their values would then land in each other's columns.
static_assert(std::tuple_size_v<decltype(event_cache_fields(std::declval<EventCacheRow&>()))> ==
              EVENT_CACHE_COLUMNS.size());

// One overload for each member type of EventCacheRow; read_event_cache_row picks by the type of
// the field. A NULL read into a plain string becomes empty, while the optional overload below
// keeps it apart.
void read_column(const sqlite::Statement& row, int column, std::string& value) {
  value = text_or_empty(row, column);
}
void read_column(const sqlite::Statement& row, int column, std::optional<std::string>& value) {
  value = row.text(column);
}
void read_column(const sqlite::Statement& row, int column, std::int64_t& value) {
  value = row.integer(column);
}
// SQLite has no boolean type: flags are stored as integers, and any value but 0 reads as true.
void read_column(const sqlite::Statement& row, int column, bool& value) {
  value = row.integer(column) != 0;
}

EventCacheRow read_event_cache_row(const sqlite::Statement& row) {
  EventCacheRow result;
  std::apply(
      [&row](auto&... fields) {
        // The fold over the comma operator runs strictly from left to right, so column++ hands 0
        // to the first field, 1 to the second and so on. That ties each field to the column at its
        // position in the SELECT.
        int column = 0;
        (read_column(row, column++, fields), ...);
      },
      event_cache_fields(result));
  return result;
}

// Binds the fields in the order of event_cache_fields, which is also the order in which
// insert_event_cache_sql names the columns. Every parameter is bound anew, so a statement used for
// many rows keeps nothing of the row before.
void bind_event_cache_row(sqlite::Statement& statement, const EventCacheRow& row) {
  std::apply([&statement](const auto&... fields) { statement.bind_all(fields...); },
             event_cache_fields(row));
}

// Built once, on first use; the initialization of a function-local static is thread-safe, and the
// returned reference stays valid for the rest of the program.
const std::string& event_cache_column_list() {
  static const std::string list = [] {
    std::string text;
    for (std::string_view column : EVENT_CACHE_COLUMNS) {
      if (!text.empty()) text += ", ";
      text += column;
    }
    return text;
  }();
  return list;
}

// The rows with the capture time of their job's last snapshot, which the snapshot keeps apart
// rather than writing it into every row; rows written otherwise keep their own.
const std::string& select_event_cache_sql() {
  // Keeps the order of EVENT_CACHE_COLUMNS, with an expression in place of captured_at, so that
  // read_event_cache_row fits the result. If a job's rows were written at 09:00 and its last
  // snapshot committed at 10:00, COALESCE makes all of them read 10:00, including those the
  // snapshot did not rewrite.
  static const std::string sql = [] {
    std::string columns;
    for (std::string_view column : EVENT_CACHE_COLUMNS) {
      if (!columns.empty()) columns += ", ";
      if (column == "captured_at") {
        columns += "COALESCE(event_cache_captures.captured_at, event_cache.captured_at)";
      } else {
        columns += "event_cache." + std::string(column);
      }
    }
    // The LEFT JOIN keeps the rows of a job that has no capture time. USING merges the two pair_id
    // columns into one, so callers can append a condition on a bare pair_id without it being
    // ambiguous.
    return "SELECT " + columns +
           " FROM event_cache LEFT JOIN event_cache_captures USING (pair_id)";
  }();
  return sql;
}

// The job's rows and the capture time kept for them; the caller holds a transaction.
void delete_job_cache(sqlite::Database& db, std::string_view pair_id) {
  db.run("DELETE FROM event_cache WHERE pair_id = ?", pair_id);
  // A capture time left behind would override the captured_at of the rows that replace_event_cache
  // inserts next, because the SELECT prefers it.
  db.run("DELETE FROM event_cache_captures WHERE pair_id = ?", pair_id);
}

const std::string& insert_event_cache_sql() {
  static const std::string sql = [] {
    std::string placeholders;
    // One placeholder for each column: three columns would give "?, ?, ?".
    for (std::size_t i = 0; i < EVENT_CACHE_COLUMNS.size(); ++i) placeholders += i ? ", ?" : "?";
    return "INSERT INTO event_cache (" + event_cache_column_list() + ") VALUES (" + placeholders +
           ")";
  }();
  return sql;
}

// Gives local wall-clock time without a zone. Whole seconds have no fraction, and others get
// exactly six digits: 42.7 ms past 12:00:05 is 42700 microseconds, so the text ends in
// 12:00:05.042700.
std::string local_iso_time(system_clock::time_point instant) {
  std::string text = format_local_time(instant, "%Y-%m-%dT%H:%M:%S");
  // floor, unlike a truncating cast, rounds down before the epoch as well, so the fraction is
  // never negative.
  const auto fraction = duration_cast<microseconds>(instant - floor<seconds>(instant)).count();
  if (fraction != 0) {
    char digits[24];
    std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(fraction));
    text += digits;
  }
  return text;
}

}  // namespace

SyncDB::SyncDB() : SyncDB(data_file(DATABASE_FILE_NAME)) {}

// An empty clock is replaced by the system clock, so clock_ can be called without a check. The
// times stored by this class come from it, apart from those that callers hand in.
SyncDB::SyncDB(std::filesystem::path path, Clock clock)
    : path_(std::move(path)),
      clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {
  // Has to come before connection(), which opens the file: SQLite would otherwise create it with a
  // mode of its own choosing and pass that mode on to the WAL and the index.
  make_database_files_private(path_);
  set_up_schema(connection());
}

SyncDB::~SyncDB() = default;

void SyncDB::close() {
  std::lock_guard lock(mutex_);
  // A new connection counts its changes from 0, so the count of the closed one is carried over.
  // The additional 1 makes the version differ even if nothing is written in between: after 7
  // changes the carried count becomes 8, and a fresh connection starts at 8 + 0, not at 7. This is
  // needed because data_version cannot be compared across connections.
  if (connection_) closed_connections_writes_ += connection_->total_changes() + 1;
  connection_.reset();
  // A new connection counts the commits of others afresh.
  ++event_cache_writes_;
}

void SyncDB::release_memory() {
  std::lock_guard lock(mutex_);
  connection().release_memory();
}

// Opens the connection when there is none, at the start or after close(); the schema is checked
// only by the constructor. The caller holds mutex_, except in the constructor, where no other
// thread has the object yet.
sqlite::Database& SyncDB::connection() {
  if (!connection_) connection_ = open_connection(path_);
  return *connection_;
}

std::string SyncDB::now() const { return local_iso_time(clock_()); }

// SQLite's data_version changes when another connection commits to the file, and not for commits
// of this one. It complements the counters kept here for this object's own writes, and two values
// are comparable only on the same connection.
std::int64_t SyncDB::other_commits() {
  return single_integer(connection().query("PRAGMA data_version"));
}

// Equal versions mean that no row of the database was written in between: the first part covers
// the rows this object inserted, updated or deleted, the second the commits of others. The caller
// holds mutex_.
TableVersion SyncDB::database_version() {
  sqlite::Database& db = connection();
  return {closed_connections_writes_ + static_cast<std::uint64_t>(db.total_changes()),
          other_commits()};
}

// Mappings -------------------------------------------------------------------------------------

std::optional<Mapping> SyncDB::get_mapping(std::string_view outlook_id, std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  sqlite::Statement row =
      connection().query(std::string("SELECT ") + MAPPING_COLUMNS +
                             " FROM sync_map WHERE pair_id = ? AND outlook_id = ?",
                         pair_id, outlook_id);
  // The primary key allows one mapping for an event in a job, so a single step is enough.
  if (!row.step()) return std::nullopt;
  return read_mapping(row);
}

std::vector<Mapping> SyncDB::get_all_mappings(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  sqlite::Statement row = connection().query(
      std::string("SELECT ") + MAPPING_COLUMNS + " FROM sync_map WHERE pair_id = ?", pair_id);
  std::vector<Mapping> mappings;
  while (row.step()) mappings.push_back(read_mapping(row));
  return mappings;
}

// Returns the mappings with the version they were read at, for a later current_mappings.
// get_all_mappings locks mutex_ again on the same thread, here as in other methods that call one
// another, so the mutex has to be a recursive one.
MappingsRead SyncDB::read_mappings(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  // Taken before the rows are read. If another process commits in between, the version is too old
  // and merely costs a second read later; taken afterwards, it could vouch for rows read before
  // that commit.
  const TableVersion version = database_version();
  return {get_all_mappings(pair_id), version};
}

std::vector<Mapping> SyncDB::current_mappings(std::string_view pair_id, MappingsRead earlier) {
  std::lock_guard lock(mutex_);
  // With nothing written since, the earlier list is moved back to the caller without a query. A
  // write to any table makes the versions differ, even if sync_map was not touched.
  if (earlier.read_at == database_version()) return std::move(earlier.mappings);
  return get_all_mappings(pair_id);
}

void SyncDB::upsert_mapping(std::string_view outlook_id, std::string_view google_event_id,
                            const std::optional<std::string>& outlook_modified,
                            const std::optional<std::string>& subject, std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  // synced_at is always the time of this call; upsert_mapping_at is for callers that choose the
  // time themselves.
  upsert_mapping_at(Mapping{std::string(pair_id), std::string(outlook_id),
                            std::string(google_event_id), outlook_modified, subject, now()});
}

// Takes no lock: the callers hold mutex_, and some of them a transaction too. A conflict updates
// the existing row in place, so an event keeps one mapping for each job and gets the new copy's
// id, token, subject and time.
void SyncDB::upsert_mapping_at(const Mapping& mapping) {
  connection().run(
      "INSERT INTO sync_map "
      "(pair_id, outlook_id, google_event_id, outlook_modified, subject, synced_at) "
      "VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (pair_id, outlook_id) DO UPDATE SET "
      "google_event_id = excluded.google_event_id, outlook_modified = excluded.outlook_modified, "
      "subject = excluded.subject, synced_at = excluded.synced_at",
      mapping.pair_id, mapping.outlook_id, mapping.google_event_id, mapping.outlook_modified,
      mapping.subject, mapping.synced_at);
}

// The writes of a group are recorded at one time, and the job's findings in Google, which most
// jobs have none of, are looked for once.
void SyncDB::record_synced(const std::vector<SyncedWrite>& writes) {
  std::lock_guard lock(mutex_);
  // The journal entries, mappings and log lines of the whole group are committed together or not
  // at all, so a mapping is never stored without the journal entry that can take it back.
  sqlite::Transaction transaction(connection());
  const std::string at = now();
  std::optional<std::pair<std::string_view, bool>> drift_of_job;  // a group is one job's
  for (const auto& [mapping, action, detail, journal] : writes) {
    if (journal) {
      // The lookup is repeated only when the job changes, so a mixed group would still be handled
      // correctly. Nothing in this loop adds findings; an answer of true that has become outdated
      // only costs a DELETE that matches no row.
      if (!drift_of_job || drift_of_job->first != mapping.pair_id) {
        drift_of_job.emplace(mapping.pair_id, has_drift(mapping.pair_id));
      }
      // The entry brings the earlier mapping with it. Nothing is read back from sync_map, whose
      // row is overwritten just below.
      add_journal_entry(mapping.pair_id, *journal, drift_of_job->second);
    }
    // A copy, because the synced_at the caller passed is replaced by the time shared by the group.
    Mapping recorded = mapping;
    recorded.synced_at = at;
    upsert_mapping_at(recorded);
    add_log_at(at, action, mapping.subject, detail);
  }
  transaction.commit();
}

// Removes only the mapping. The event's revision, findings, held deletion and journal entries are
// in tables of their own and stay.
void SyncDB::delete_mapping(std::string_view outlook_id, std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  connection().run("DELETE FROM sync_map WHERE pair_id = ? AND outlook_id = ?", pair_id,
                   outlook_id);
}

void SyncDB::clear_all_mappings(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  connection().run("DELETE FROM sync_map WHERE pair_id = ?", pair_id);
}

std::int64_t SyncDB::get_synced_count(std::string_view pair_id) {
  // Goes through the kept summary, so asking repeatedly costs no COUNT while the database is
  // unchanged.
  return job_summary(pair_id).tracked_count;
}

// Job summaries ---------------------------------------------------------------------------------

// Any row written ends every summary, whatever its table: writes are rare beside the polls that
// ask, and a rule per table or method would be one more thing for the next write to forget.
JobSummary SyncDB::job_summary(std::string_view pair_id) {
  // job_summaries answers with one summary for each id asked for, so front() exists.
  return job_summaries({std::string(pair_id)}).front();
}

std::vector<JobSummary> SyncDB::job_summaries(const std::vector<std::string>& pair_ids) {
  std::lock_guard lock(mutex_);
  // Read before the summaries are: a commit that another process makes while they are being read
  // shows up as a new version at the next call, which then discards them.
  const TableVersion version = database_version();
  // One version stands for all kept summaries, so a change drops those of every job, not just of
  // the jobs asked for here.
  if (version != summarized_version_) {
    summaries_.clear();
    summarized_version_ = version;
  }
  std::vector<JobSummary> summaries;
  summaries.reserve(pair_ids.size());
  // The results follow the order of pair_ids, and an id given twice gets two entries. push_back
  // copies the kept summary, so what the caller holds outlives the next clearing.
  for (const std::string& pair_id : pair_ids) summaries.push_back(kept_job_summary(pair_id));
  return summaries;
}

// The summary is read before it is stored, so an exception while reading leaves nothing
// half-filled behind. The returned reference is good until summaries_ is next cleared; the caller
// holds mutex_.
const JobSummary& SyncDB::kept_job_summary(std::string_view pair_id) {
  if (const auto kept = summaries_.find(pair_id); kept != summaries_.end()) return kept->second;
  return summaries_.emplace(pair_id, read_job_summary(pair_id)).first->second;
}

JobSummary SyncDB::read_job_summary(std::string_view pair_id) {
  JobSummary summary;
  summary.tracked_count = single_integer(
      connection().query("SELECT COUNT(*) FROM sync_map WHERE pair_id = ?", pair_id));
  summary.held_deletions = count_held_deletions(pair_id);
  summary.has_journal = has_journal(pair_id);
  for (const DriftFinding& finding : get_drift(pair_id)) {
    // Any kind other than deleted counts as changed: findings of changed, changed and deleted give
    // drift_changed 2 and drift_deleted 1.
    ++(finding.kind == DriftKind::deleted ? summary.drift_deleted : summary.drift_changed);
  }
  summary.drift_checked_at = drift_checked_at(pair_id);
  return summary;
}

// New Outlook binding ----------------------------------------------------------------------------

std::optional<NativeSource> SyncDB::native_source(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  sqlite::Statement row = connection().query(
      "SELECT pair_id, calendar_id, migrated_at, preserved_legacy_count "
      "FROM native_source_state WHERE pair_id = ?",
      pair_id);
  // No row means that the job has not been bound to a calendar.
  if (!row.step()) return std::nullopt;
  return NativeSource{text_or_empty(row, 0), row.integer(1), text_or_empty(row, 2), row.integer(3)};
}

void SyncDB::bind_native_source(std::string_view pair_id, std::int64_t calendar_id) {
  std::lock_guard lock(mutex_);
  // A plain INSERT without ON CONFLICT: pair_id is the primary key, so binding a job that is
  // already bound fails instead of silently moving it to another calendar.
  connection().run(
      "INSERT INTO native_source_state (pair_id, calendar_id, migrated_at, preserved_legacy_count) "
      "VALUES (?, ?, ?, 0)",
      pair_id, calendar_id, now());
}

// Gives mappings their new Outlook ids and binds the job to its calendar in one transaction, so
// the binding is stored only if every rename succeeded.
void SyncDB::migrate_native_mappings(std::string_view pair_id, std::int64_t calendar_id,
                                     const std::vector<IdentityRename>& renames) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  for (const IdentityRename& rename : renames) {
    // Clearing outlook_modified keeps the token stored under the old id from being carried over to
    // the new one. A new id that already has a mapping in this job breaks the primary key, and the
    // migration fails.
    const int changed = db.run(
        "UPDATE sync_map SET outlook_id = ?, outlook_modified = '' WHERE pair_id = ? AND "
        "outlook_id = ?",
        rename.new_outlook_id, pair_id, rename.old_outlook_id);
    // The id belongs to the primary key, so the result is 1 or 0, and 0 means that the mapping is
    // gone since the renames were worked out. The exception leaves before commit(), so the renames
    // made so far are not kept either.
    if (changed != 1) {
      throw AppError::conflict("Mappings changed since migration was reviewed; migration stopped.");
    }
  }
  // "hx:" begins every New Outlook identity; lower() folds ASCII letters only.
  const std::int64_t legacy_count =
      single_integer(db.query("SELECT COUNT(*) FROM sync_map WHERE pair_id = ? AND "
                              "lower(substr(outlook_id, 1, 3)) <> 'hx:'",
                              pair_id));
  // The count was taken after the renames, so it covers the mappings that still have another
  // identity: with the ids hx:a, HX:b and 42 it is 1.
  db.run(
      "INSERT INTO native_source_state (pair_id, calendar_id, migrated_at, preserved_legacy_count) "
      "VALUES (?, ?, ?, ?)",
      pair_id, calendar_id, now(), legacy_count);
  transaction.commit();
}

// Log --------------------------------------------------------------------------------------------

void SyncDB::add_log(std::string_view action, const std::optional<std::string>& subject,
                     const std::optional<std::string>& detail) {
  std::lock_guard lock(mutex_);
  add_log_at(now(), action, subject, detail);
}

// Takes the time from the caller so that record_synced can give a whole group the same one. Does
// not lock; the caller holds mutex_.
void SyncDB::add_log_at(std::string_view timestamp, std::string_view action,
                        const std::optional<std::string>& subject,
                        const std::optional<std::string>& detail) {
  connection().run("INSERT INTO sync_log (timestamp, action, subject, detail) VALUES (?, ?, ?, ?)",
                   timestamp, action, subject, detail);
}

std::vector<SyncLogEntry> SyncDB::get_recent_logs(std::int64_t limit) {
  std::lock_guard lock(mutex_);
  // Newest first by id, not by timestamp: the stored times are local and can repeat or go back
  // when the clocks change, while AUTOINCREMENT ids only rise.
  sqlite::Statement row = connection().query(
      "SELECT id, timestamp, action, subject, detail FROM sync_log ORDER BY id DESC LIMIT ?",
      limit);
  std::vector<SyncLogEntry> entries;
  while (row.step()) {
    entries.push_back(SyncLogEntry{row.integer(0), text_or_empty(row, 1), text_or_empty(row, 2),
                                   row.text(3), row.text(4)});
  }
  return entries;
}

// Event cache ------------------------------------------------------------------------------------

CachedRowDigest row_digest(const EventCacheRow& row) {
  // Covers every column except captured_at, which can change with a snapshot though the event did
  // not. The members are listed by hand and nothing checks the list, so a column added to the
  // cache has to be added here too, or its changes would leave the digest as it was.
  Fingerprint content;
  content.add(row.pair_id).add(row.outlook_id).add(row.subject).add(row.location);
  content.add(row.description).add(row.start_time).add(row.end_time).add(row.all_day);
  content.add(row.timezone).add(row.is_private).add(row.free_busy).add(row.is_occurrence);
  content.add(row.organizer).add(row.attendees).add(row.attendee_count).add(row.has_reminder);
  content.add(row.reminder_minutes).add(row.modified).add(row.cancelled).add(row.status);
  content.add(row.status_detail).add(row.google_event_id).add(row.synced_at);
  CachedRowDigest digest;
  digest.content = content.value();
  // An error row keeps its token and detail in readable form beside the fingerprint, so whoever
  // holds the digests can use them without loading the row.
  if (row.status == "error") {
    digest.error = true;
    digest.error_token = row.modified.value_or("");
    digest.error_detail = row.status_detail;
  }
  return digest;
}

void SyncDB::replace_event_cache(std::string_view pair_id, const std::vector<EventCacheRow>& rows) {
  std::lock_guard lock(mutex_);
  // Raised before the write, so the digests kept for an earlier version no longer match. Should
  // the write fail, the only cost is that they are computed again from the rows.
  ++event_cache_writes_;
  sqlite::Database& db = connection();
  // Readers on other connections see either the old rows or all the new ones. If an insert fails,
  // for instance on an outlook_id that appears twice in `rows`, the old cache stays.
  sqlite::Transaction transaction(db);
  delete_job_cache(db, pair_id);
  // Prepared once and used for every row, which saves parsing the same INSERT each time.
  sqlite::Statement insert = db.query(insert_event_cache_sql());
  for (const EventCacheRow& row : rows) {
    bind_event_cache_row(insert, row);
    insert.run();
    // A statement that has run has to be reset before it can take new values and run again.
    insert.reset();
  }
  transaction.commit();
}

SyncDB::EventCacheWriter SyncDB::write_event_cache(std::string_view pair_id) {
  return EventCacheWriter(*this, pair_id);
}

// Holds mutex_ and an open transaction from construction to destruction, so SyncDB calls from
// other threads wait that long. Rows neither written nor removed stay as they are, unlike with
// replace_event_cache. Without commit() none of the changes are kept.
SyncDB::EventCacheWriter::EventCacheWriter(SyncDB& db, std::string_view pair_id)
    : db_(db), pair_id_(pair_id), lock_(db.mutex_) {
  ++db_.event_cache_writes_;
  // Dropped at the start and not at the commit: if the writer is abandoned, the next
  // take_row_digests works from the rows that are really stored.
  db_.kept_digests_.erase(pair_id_);
  sqlite::Database& connection = db_.connection();
  transaction_ = std::make_unique<sqlite::Transaction>(connection);
  remove_ = std::make_unique<sqlite::Statement>(
      connection.query("DELETE FROM event_cache WHERE pair_id = ? AND outlook_id = ?"));
  insert_ = std::make_unique<sqlite::Statement>(connection.query(insert_event_cache_sql()));
}

SyncDB::EventCacheWriter::~EventCacheWriter() = default;

void SyncDB::EventCacheWriter::write(const EventCacheRow& row) {
  // write() deletes before it inserts, so a second row for the same event would silently replace
  // the first. The set of ids written turns that into an error.
  if (!written_.insert(row.outlook_id).second) {
    throw AppError::internal("The calendar view got two rows for event " + row.outlook_id + ".");
  }
  // The INSERT has no conflict clause, so an existing row for the event has to go first. For a new
  // event the DELETE matches nothing.
  remove(row.outlook_id);
  bind_event_cache_row(*insert_, row);
  insert_->run();
  insert_->reset();
}

// Both a step of write() and a call of its own for an event that leaves the view. It does not
// touch written_, so an event written and then removed cannot be written again by the same writer.
void SyncDB::EventCacheWriter::remove(std::string_view outlook_id) {
  remove_->bind_all(pair_id_, outlook_id);
  remove_->run();
  remove_->reset();
}

// Stores the capture time once for the job, which spares rewriting unchanged rows just to renew
// their time. The digests have to describe all of the job's rows as they are after this commit,
// since take_row_digests hands them out without comparing them with the table.
void SyncDB::EventCacheWriter::commit(std::string_view captured_at, RowDigests digests) {
  db_.connection().run(
      "INSERT INTO event_cache_captures (pair_id, captured_at) VALUES (?, ?) "
      "ON CONFLICT (pair_id) DO UPDATE SET captured_at = excluded.captured_at",
      pair_id_, captured_at);
  transaction_->commit();
  // Kept only after the commit has succeeded, and stamped with the version that holds now. Any
  // later write to the event cache, or a commit by another connection, makes that version
  // outdated.
  db_.kept_digests_.insert_or_assign(
      pair_id_, KeptDigests{{db_.event_cache_writes_, db_.other_commits()}, std::move(digests)});
}

// Hands out the digests kept by the last commit if nothing has changed since, and otherwise
// computes them from the stored rows. They are moved out, not copied, so a second call reads the
// table unless another writer has committed meanwhile.
RowDigests SyncDB::take_row_digests(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  const auto kept = kept_digests_.find(pair_id);
  if (kept != kept_digests_.end()) {
    KeptDigests taken = std::move(kept->second);
    // Erased whether the version matches or not: matching digests now belong to the caller, and
    // outdated ones are of no further use.
    kept_digests_.erase(kept);
    if (taken.version == TableVersion{event_cache_writes_, other_commits()}) {
      return std::move(taken.digests);
    }
  }
  RowDigests digests;
  // Slower, as it loads every row of the job, but it gives the same kind of digest because both
  // the writer's callers and this loop can use row_digest.
  for (const EventCacheRow& row : get_cached_events(std::string(pair_id))) {
    digests.emplace(row.outlook_id, row_digest(row));
  }
  return digests;
}

// Every filter is optional, and without a pair_id the rows of all jobs are returned. The range
// keeps events that overlap it, with both ends open: for a range from 10:00, an event from 09:00
// to 10:00 is left out and one from 09:00 to 10:01 is in. The times are compared as text, so start
// and end have to be in the format the rows use.
std::vector<EventCacheRow> SyncDB::get_cached_events(const std::optional<std::string>& pair_id,
                                                     const std::optional<std::string>& start,
                                                     const std::optional<std::string>& end) {
  std::lock_guard lock(mutex_);
  std::string sql = select_event_cache_sql();
  std::vector<std::string_view> values;
  // The first condition begins with WHERE and later ones with AND, told apart by whether a value
  // has been collected yet. The views in `values` point into the caller's arguments, which outlive
  // the query.
  const auto add_condition = [&sql, &values](const char* condition, const std::string& value) {
    sql += values.empty() ? " WHERE " : " AND ";
    sql += condition;
    values.push_back(value);
  };
  if (pair_id) add_condition("pair_id = ?", *pair_id);
  // A row whose start_time or end_time is NULL fails these comparisons, so it appears only when
  // that bound is not given.
  if (end) add_condition("start_time < ?", *end);
  if (start) add_condition("end_time > ?", *start);
  sql += " ORDER BY start_time";

  sqlite::Statement row = connection().query(sql);
  // SQLite numbers parameters from 1, and the values were collected in the order of their
  // placeholders.
  for (std::size_t i = 0; i < values.size(); ++i) row.bind(static_cast<int>(i + 1), values[i]);
  std::vector<EventCacheRow> rows;
  while (row.step()) rows.push_back(read_event_cache_row(row));
  return rows;
}

std::optional<EventCacheRow> SyncDB::get_cached_event(std::string_view pair_id,
                                                      std::string_view outlook_id) {
  std::lock_guard lock(mutex_);
  sqlite::Statement row =
      connection().query(select_event_cache_sql() + " WHERE pair_id = ? AND outlook_id = ?",
                         pair_id, outlook_id);
  if (!row.step()) return std::nullopt;
  return read_event_cache_row(row);
}

void SyncDB::update_cached_status(std::string_view pair_id, std::string_view outlook_id,
                                  std::string_view status,
                                  const std::optional<std::string>& detail) {
  std::lock_guard lock(mutex_);
  // The status and its detail are part of row_digest, so digests kept from before must not be
  // handed out any more. An event without a cached row changes nothing in the table, but the
  // version moves on all the same.
  ++event_cache_writes_;
  connection().run(
      "UPDATE event_cache SET status = ?, status_detail = ? WHERE pair_id = ? AND outlook_id = ?",
      status, detail, pair_id, outlook_id);
}

void SyncDB::clear_event_cache(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  ++event_cache_writes_;
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  delete_job_cache(db, pair_id);
  transaction.commit();
}

// Uses the counter of event cache writes and not the connection's count of changed rows, so this
// object's writes to other tables leave the version alone. A commit by another connection changes
// it whatever table it wrote.
TableVersion SyncDB::event_cache_version() {
  std::lock_guard lock(mutex_);
  return {event_cache_writes_, other_commits()};
}

// Hidden events ----------------------------------------------------------------------------------

void SyncDB::hide_event(std::string_view outlook_id, const std::optional<std::string>& subject,
                        std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  // Hiding an event that is already hidden refreshes the subject and keeps the first hidden_at.
  connection().run(
      "INSERT INTO hidden_events (pair_id, outlook_id, subject, hidden_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (pair_id, outlook_id) DO UPDATE SET subject = excluded.subject",
      pair_id, outlook_id, subject, now());
}

void SyncDB::unhide_event(std::string_view outlook_id, std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  connection().run("DELETE FROM hidden_events WHERE pair_id = ? AND outlook_id = ?", pair_id,
                   outlook_id);
}

std::set<std::string> SyncDB::get_hidden_ids(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  sqlite::Statement row =
      connection().query("SELECT outlook_id FROM hidden_events WHERE pair_id = ?", pair_id);
  std::set<std::string> ids;
  while (row.step()) ids.insert(text_or_empty(row, 0));
  return ids;
}

void SyncDB::clear_hidden_events(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  connection().run("DELETE FROM hidden_events WHERE pair_id = ?", pair_id);
}

namespace {

// In the order of HeldState, whose values serve as indexes here. A new state needs its name at the
// same position, and renaming one makes the rows already stored unreadable.
constexpr std::array<std::string_view, 3> HELD_STATE_NAMES = {"held", "approved", "kept"};

std::string_view held_state_name(HeldState state) {
  return HELD_STATE_NAMES[static_cast<std::size_t>(state)];
}

// The value of `Enum` named `name` in `names` (in the enum's order); another name is a damaged row.
template <typename Enum, std::size_t N>
Enum named(const std::array<std::string_view, N>& names, std::string_view name, const char* what) {
  // The position of the name is the value of the enum: "approved" is at index 1 and so becomes the
  // HeldState with the value 1.
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) {
    throw AppError("Database error: unknown " + std::string(what) + " " + std::string(name));
  }
  return static_cast<Enum>(found - names.begin());
}

HeldState held_state_named(std::string_view name) {
  return named<HeldState>(HELD_STATE_NAMES, name, "held deletion state");
}

}  // namespace

std::vector<HeldDeletion> SyncDB::get_held_deletions(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  // By rowid, so the deletions come in the order in which they were recorded.
  sqlite::Statement row = connection().query(
      "SELECT outlook_id, subject, state FROM held_deletions WHERE pair_id = ? ORDER BY rowid",
      pair_id);
  std::vector<HeldDeletion> held;
  while (row.step()) {
    held.push_back({text_or_empty(row, 0), row.text(1), held_state_named(text_or_empty(row, 2))});
  }
  return held;
}

std::int64_t SyncDB::count_held_deletions(std::string_view pair_id, HeldState state) {
  std::lock_guard lock(mutex_);
  return single_integer(
      connection().query("SELECT COUNT(*) FROM held_deletions WHERE pair_id = ? AND state = ?",
                         pair_id, held_state_name(state)));
}

// Brings the table in line with the latest run. With a held and b kept in the table, held = {b, c}
// and nothing settled, a goes, b stays kept and c is added as held. The state inside `held` is not
// looked at: new rows start as held.
void SyncDB::record_held_deletions(std::string_view pair_id, const std::vector<HeldDeletion>& held,
                                   const std::vector<std::string>& settled) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  // Rows still waiting are dropped and inserted again if they are in `held`, so those no longer
  // withheld disappear. Decided rows, approved or kept, survive this step.
  db.run("DELETE FROM held_deletions WHERE pair_id = ? AND state = ?", pair_id,
         held_state_name(HeldState::held));
  // Settled ids go whatever their state, and before the inserts, so an id in both lists ends up
  // held.
  for (const std::string& outlook_id : settled) {
    db.run("DELETE FROM held_deletions WHERE pair_id = ? AND outlook_id = ?", pair_id, outlook_id);
  }
  for (const HeldDeletion& deletion : held) {
    // DO NOTHING protects a row that carries a decision: an upsert here would set an approved or
    // kept deletion back to held.
    db.run(
        "INSERT INTO held_deletions (pair_id, outlook_id, subject, state, held_at) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (pair_id, outlook_id) DO NOTHING",
        pair_id, deletion.outlook_id, deletion.subject, held_state_name(HeldState::held), now());
  }
  transaction.commit();
}

std::int64_t SyncDB::change_held_state(std::string_view pair_id, HeldState from, HeldState to) {
  std::lock_guard lock(mutex_);
  // Moves all of the job's deletions in one state to another and returns how many there were, 0
  // when none was in `from`.
  return connection().run("UPDATE held_deletions SET state = ? WHERE pair_id = ? AND state = ?",
                          held_state_name(to), pair_id, held_state_name(from));
}

void SyncDB::forget_held_deletion(std::string_view pair_id, std::string_view outlook_id) {
  std::lock_guard lock(mutex_);
  connection().run("DELETE FROM held_deletions WHERE pair_id = ? AND outlook_id = ?", pair_id,
                   outlook_id);
}

void SyncDB::clear_held_deletions(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  // The noted guarded deletions go along with the held ones, so counting for the job starts again
  // from zero.
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  db.run("DELETE FROM held_deletions WHERE pair_id = ?", pair_id);
  db.run("DELETE FROM guarded_deletions WHERE pair_id = ?", pair_id);
  transaction.commit();
}

// Guarded deletions are counted over a span of real time, which local wall times do not measure
// across a change of the clocks: they are stored as seconds since the epoch.
std::int64_t SyncDB::unix_seconds_before(std::chrono::seconds span) const {
  // Whole seconds, the part below a second cut off: with the clock at 1000.7 and a span of 300
  // seconds the result is 700. A span of 0 gives the present moment.
  return duration_cast<seconds>((clock_() - span).time_since_epoch()).count();
}

void SyncDB::note_guarded_deletion(std::string_view pair_id, std::chrono::seconds window) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  // Prunes what has left the window, so the table does not grow without end. The limit is the
  // exact complement of the one in count_guarded_deletions: at 10000 with a window of 3600
  // seconds, an entry of 6400 is dropped here and not counted there, while 6401 still counts.
  // Counting with a longer window than the one passed here would miss the pruned entries.
  db.run("DELETE FROM guarded_deletions WHERE pair_id = ? AND deleted_at <= ?", pair_id,
         unix_seconds_before(window));
  db.run("INSERT INTO guarded_deletions (pair_id, deleted_at) VALUES (?, ?)", pair_id,
         unix_seconds_before(seconds(0)));
  transaction.commit();
}

std::int64_t SyncDB::count_guarded_deletions(std::string_view pair_id,
                                             std::chrono::seconds window) {
  std::lock_guard lock(mutex_);
  return single_integer(connection().query(
      "SELECT COUNT(*) FROM guarded_deletions WHERE pair_id = ? AND deleted_at > ?", pair_id,
      unix_seconds_before(window)));
}

namespace {

// In the order of JournalKind, which indexes it when an entry is written; reading turns the
// position back into the kind.
constexpr std::array<std::string_view, 3> JOURNAL_KIND_NAMES = {"inserted", "updated", "deleted"};

// Answers with nothing for an unknown name where named() would throw, because read_journal has to
// discard the journal before it reports the failure.
std::optional<JournalKind> journal_kind_named(std::string_view name) {
  const auto found = std::find(JOURNAL_KIND_NAMES.begin(), JOURNAL_KIND_NAMES.end(), name);
  if (found == JOURNAL_KIND_NAMES.end()) return std::nullopt;
  return static_cast<JournalKind>(found - JOURNAL_KIND_NAMES.begin());
}

// read_journal_step reads these by index: 1 is the kind, 7 the earlier copy's id and 11 the undo
// mark. Reordering the list means renumbering there.
constexpr const char* JOURNAL_STEP_COLUMNS =
    "position, kind, outlook_id, google_event_id, subject, etag, previous_body, "
    "previous_google_event_id, previous_modified, previous_subject, previous_synced_at, "
    "undo_started";

bool is_json_object(const std::optional<std::string>& text) {
  // The third argument turns off exceptions, so malformed text gives a discarded value, for which
  // is_object() is false.
  return text && nlohmann::json::parse(*text, nullptr, false).is_object();
}

// The step of a row, or nothing when the row cannot be what a run wrote: an undo of it could only
// fail, or write a copy that is not what the run took away.
std::optional<JournalStep> read_journal_step(const sqlite::Statement& row,
                                             std::string_view pair_id) {
  const std::optional<JournalKind> kind = journal_kind_named(text_or_empty(row, 1));
  JournalStep step{row.integer(0),
                   {kind.value_or(JournalKind::inserted), text_or_empty(row, 2),
                    text_or_empty(row, 3), row.text(4), row.text(5), row.text(6), std::nullopt},
                   row.integer(11) != 0};
  const JournalEntry& entry = step.entry;
  // An update or deletion is taken back by writing the copy's earlier body.
  const bool body_readable = entry.previous_body ? is_json_object(entry.previous_body)
                                                 : kind == JournalKind::inserted;
  // An insertion may come without an earlier body, but one that is present has to be a JSON
  // object. An update or deletion with a NULL body is rejected.
  if (!kind || entry.google_event_id.empty() || !body_readable) return std::nullopt;
  // A NULL here records that the event had no mapping before the run; finish_undo_step then
  // deletes the mapping instead of restoring one.
  if (const std::optional<std::string> google_id = row.text(7)) {
    step.entry.previous_mapping = Mapping{std::string(pair_id), entry.outlook_id, *google_id,
                                          row.text(8), row.text(9), text_or_empty(row, 10)};
  }
  return step;
}

}  // namespace

void SyncDB::clear_journal(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  // Drops marked steps as well, so an interrupted undo can no longer be settled afterwards.
  connection().run("DELETE FROM run_journal WHERE pair_id = ?", pair_id);
}

void SyncDB::clear_journal_but_started_undo(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  connection().run("DELETE FROM run_journal WHERE pair_id = ? AND undo_started = 0", pair_id);
}

void SyncDB::journal_write(std::string_view pair_id, const JournalEntry& entry) {
  std::lock_guard lock(mutex_);
  sqlite::Transaction transaction(connection());
  // Passes true without looking for findings first: for a single entry, a DELETE that may match
  // nothing does the job of the lookup.
  add_journal_entry(pair_id, entry, true);
  transaction.commit();
}

// Records a write to Google and brings the event's revision and findings in line with it. It
// changes up to three tables, so the caller has to hold a transaction. job_has_drift may be true
// without need, but false while findings exist would leave an outdated one in place.
void SyncDB::add_journal_entry(std::string_view pair_id, const JournalEntry& entry,
                               bool job_has_drift) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  // A deleted copy has no revision, and after a write without an etag the stored one would be that
  // of an earlier state, so it is forgotten rather than kept wrong.
  if (entry.kind == JournalKind::deleted || !entry.etag) {
    db.run("DELETE FROM copy_revisions WHERE pair_id = ? AND outlook_id = ?", pair_id,
           entry.outlook_id);
  } else {
    remember_revision(pair_id, entry.outlook_id, entry.google_event_id, *entry.etag);
  }
  // The finding described the copy before this write, which has just replaced or removed it.
  if (job_has_drift) {
    db.run("DELETE FROM google_drift WHERE pair_id = ? AND outlook_id = ?", pair_id,
           entry.outlook_id);
  }
  const std::optional<Mapping>& before = entry.previous_mapping;
  // For the members of Mapping that are plain strings: without an earlier mapping they become
  // NULL, which read_journal_step takes to mean that there was none.
  const auto text_before = [&](const std::string Mapping::*member) {
    return before ? std::optional<std::string>((*before).*member) : std::nullopt;
  };
  // The position is one more than the job's highest, or 0 in an empty journal: after 0, 1 and 2
  // comes 3. Steps left over from an interrupted undo therefore keep their positions, and new ones
  // follow them. undo_started is not named and starts at its default of 0.
  db.run(
      "INSERT INTO run_journal (pair_id, position, kind, outlook_id, google_event_id, subject, "
      "etag, previous_body, previous_google_event_id, previous_modified, previous_subject, "
      "previous_synced_at) VALUES (?1, "
      "(SELECT COALESCE(MAX(position) + 1, 0) FROM run_journal WHERE pair_id = ?1), "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      pair_id, JOURNAL_KIND_NAMES[static_cast<std::size_t>(entry.kind)], entry.outlook_id,
      entry.google_event_id, entry.subject, entry.etag, entry.previous_body,
      text_before(&Mapping::google_event_id),
      before ? before->outlook_modified : std::nullopt,
      before ? before->subject : std::nullopt, text_before(&Mapping::synced_at));
}

// Takes no lock, as record_synced calls it with mutex_ held. EXISTS stops at the first finding, so
// it stays cheap however many there are.
bool SyncDB::has_drift(std::string_view pair_id) {
  return single_integer(connection().query(
             "SELECT EXISTS (SELECT 1 FROM google_drift WHERE pair_id = ?)", pair_id)) != 0;
}

bool SyncDB::has_journal(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  return single_integer(connection().query(
             "SELECT EXISTS (SELECT 1 FROM run_journal WHERE pair_id = ?)", pair_id)) != 0;
}

std::vector<JournalStep> SyncDB::get_journal(std::string_view pair_id) {
  // All steps in the order in which the run wrote them, marked or not; an undo walks them from the
  // end.
  return read_journal(pair_id, false);
}

std::vector<JournalStep> SyncDB::started_undo_steps(std::string_view pair_id) {
  return read_journal(pair_id, true);
}

// Returns all the steps asked for or none: one row that cannot be read discards the job's whole
// journal and throws. That holds for started_only as well, where the steps without a mark are lost
// too, though they were not read.
std::vector<JournalStep> SyncDB::read_journal(std::string_view pair_id, bool started_only) {
  std::lock_guard lock(mutex_);
  std::vector<JournalStep> steps;
  bool unreadable = false;
  {
    // The query lives in a block of its own so that its statement is gone before clear_journal
    // deletes from the same table. With the flag at 0 the first half of the OR holds for every
    // row; with 1 only marked rows pass.
    sqlite::Statement row = connection().query(
        std::string("SELECT ") + JOURNAL_STEP_COLUMNS +
            " FROM run_journal WHERE pair_id = ? AND (? = 0 OR undo_started = 1) "
            "ORDER BY position",
        pair_id, std::int64_t{started_only});
    while (!unreadable && row.step()) {
      std::optional<JournalStep> step = read_journal_step(row, pair_id);
      unreadable = !step;
      if (step) steps.push_back(std::move(*step));
    }
  }
  if (unreadable) {
    // Cleared before the exception, so the next call finds an empty journal and does not fail on
    // the same row again.
    clear_journal(pair_id);
    throw AppError::internal(UNREADABLE_JOURNAL);
  }
  return steps;
}

void SyncDB::set_undo_started(std::string_view pair_id, std::int64_t position, bool started) {
  std::lock_guard lock(mutex_);
  // Outside a transaction the UPDATE commits by itself, so the mark is stored when this returns,
  // before the caller goes on to its write in Google.
  connection().run("UPDATE run_journal SET undo_started = ? WHERE pair_id = ? AND position = ?",
                   std::int64_t{started}, pair_id, position);
}

// Puts the event's records back to where they were before the run and removes the step from the
// journal. An undone insertion has no earlier mapping, so mapping and revision are deleted; an
// undone update gets its earlier mapping back together with `etag`, the revision that the undo's
// own write produced.
void SyncDB::finish_undo_step(std::string_view pair_id, const JournalStep& step,
                              const std::optional<std::string>& etag) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  const JournalEntry& entry = step.entry;
  const std::optional<Mapping>& before = entry.previous_mapping;
  if (before) {
    // Restores the earlier copy id, token and subject, but with the present time as synced_at,
    // since the copy was written just now.
    upsert_mapping_at(Mapping{std::string(pair_id), before->outlook_id, before->google_event_id,
                              before->outlook_modified, before->subject, now()});
  } else {
    db.run("DELETE FROM sync_map WHERE pair_id = ? AND outlook_id = ?", pair_id,
           entry.outlook_id);
  }
  // A revision is kept only when there is both a mapping to attach it to and a non-empty etag.
  // Otherwise the one stored by the run is removed, as it no longer describes the copy.
  if (before && etag && !etag->empty()) {
    remember_revision(pair_id, entry.outlook_id, before->google_event_id, *etag);
  } else {
    db.run("DELETE FROM copy_revisions WHERE pair_id = ? AND outlook_id = ?", pair_id,
           entry.outlook_id);
  }
  // A finding about the copy refers to its state before the undo, so it is dropped with the step.
  db.run("DELETE FROM google_drift WHERE pair_id = ? AND outlook_id = ?", pair_id,
         entry.outlook_id);
  db.run("DELETE FROM run_journal WHERE pair_id = ? AND position = ?", pair_id, step.position);
  transaction.commit();
}

namespace {

// In the order of DriftKind, whose values index it in record_drift; drift_kind_named goes the
// other way.
constexpr std::array<std::string_view, 2> DRIFT_KIND_NAMES = {"changed", "deleted"};

DriftKind drift_kind_named(std::string_view name) {
  return named<DriftKind>(DRIFT_KIND_NAMES, name, "drift kind");
}

}  // namespace

void SyncDB::remember_revision(std::string_view pair_id, std::string_view outlook_id,
                               std::string_view google_event_id, std::string_view etag) {
  std::lock_guard lock(mutex_);
  // One revision for each event and job. The copy's id is replaced together with the etag, so the
  // two always belong to the same write.
  connection().run(
      "INSERT INTO copy_revisions (pair_id, outlook_id, google_event_id, etag) VALUES (?, ?, ?, ?) "
      "ON CONFLICT (pair_id, outlook_id) DO UPDATE SET google_event_id = excluded.google_event_id, "
      "etag = excluded.etag",
      pair_id, outlook_id, google_event_id, etag);
}

std::map<std::string, CopyRevision> SyncDB::get_revisions(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  sqlite::Statement row = connection().query(
      "SELECT outlook_id, google_event_id, etag FROM copy_revisions WHERE pair_id = ?", pair_id);
  std::map<std::string, CopyRevision> revisions;
  while (row.step()) {
    // Keyed by Outlook id. The Google id comes along because an etag says something only about the
    // copy it was read from.
    revisions[text_or_empty(row, 0)] = {text_or_empty(row, 1), text_or_empty(row, 2)};
  }
  return revisions;
}

void SyncDB::record_drift(std::string_view pair_id, const std::vector<DriftFinding>& findings) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  // Each check replaces the job's findings entirely, so a copy that is in order again drops out.
  // An event listed twice in `findings` breaks the primary key, and the earlier findings then
  // stay.
  db.run("DELETE FROM google_drift WHERE pair_id = ?", pair_id);
  for (const DriftFinding& finding : findings) {
    db.run("INSERT INTO google_drift (pair_id, outlook_id, kind) VALUES (?, ?, ?)", pair_id,
           finding.outlook_id, DRIFT_KIND_NAMES[static_cast<std::size_t>(finding.kind)]);
  }
  // Recorded even when nothing was found, which is how a job with no findings differs from one
  // that was never checked.
  db.run(
      "INSERT INTO drift_checks (pair_id, checked_at) VALUES (?, ?) "
      "ON CONFLICT (pair_id) DO UPDATE SET checked_at = excluded.checked_at",
      pair_id, now());
  transaction.commit();
}

std::vector<DriftFinding> SyncDB::get_drift(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  sqlite::Statement row = connection().query(
      "SELECT outlook_id, kind FROM google_drift WHERE pair_id = ? ORDER BY outlook_id", pair_id);
  std::vector<DriftFinding> findings;
  while (row.step()) {
    findings.push_back({text_or_empty(row, 0), drift_kind_named(text_or_empty(row, 1))});
  }
  return findings;
}

std::optional<std::string> SyncDB::drift_checked_at(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  sqlite::Statement row =
      connection().query("SELECT checked_at FROM drift_checks WHERE pair_id = ?", pair_id);
  // No row means that no check has been recorded since the start or since clear_drift.
  if (!row.step()) return std::nullopt;
  return row.text(0);
}

void SyncDB::clear_drift(std::string_view pair_id) {
  std::lock_guard lock(mutex_);
  sqlite::Database& db = connection();
  sqlite::Transaction transaction(db);
  // A table name cannot be a bound parameter, so it is joined into the text; the names come from
  // this fixed list. The revisions go too, so nothing is left to compare the copies with until new
  // writes record theirs.
  for (const char* table : {"google_drift", "drift_checks", "copy_revisions"}) {
    db.run("DELETE FROM " + std::string(table) + " WHERE pair_id = ?", pair_id);
  }
  transaction.commit();
}

}  // namespace tavrin
