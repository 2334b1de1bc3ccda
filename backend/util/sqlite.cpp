/*
 * Wraps a SQLite connection, its statements and a write transaction, and turns failures into
 * AppError. Database::prepared keeps one compiled statement for each SQL text and lends it out,
 * marking it by a flag in kept_; the borrowing Statement resets it and clears the flag when
 * destroyed. While it is out, the same text gets a separate statement that its Statement
 * finalises. Statements hold raw pointers into the connection and its map, so they must be gone
 * before the Database is.
 */
#include "util/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "util/app_error.h"

namespace tavrin::sqlite {
namespace {

// The one place where a SQLite result code becomes an error.
[[noreturn]] void fail(sqlite3* db, int code) {
  // Without a connection there is no detailed message, so the code's general text has to do.
  const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  throw AppError(std::string("Database error: ") + message);
}

void check(sqlite3* db, int code) {
  if (code != SQLITE_OK) fail(db, code);
}

int text_length(std::string_view text) {
  // SQLite takes these lengths as int, and a larger size would not survive the cast.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    throw AppError("Database error: text too long");
  }
  return static_cast<int>(text.size());
}

}  // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), statement_(nullptr) {
  check(db_, sqlite3_prepare_v2(db_, sql.data(), text_length(sql), &statement_, nullptr));
}

Statement::Statement(sqlite3* db, sqlite3_stmt* kept, bool* lent)
    : db_(db), statement_(kept), lent_(lent) {
  *lent_ = true;
}

Statement::~Statement() {
  // No flag means the statement is this object's own; finalising null, as after a move, does
  // nothing.
  if (!lent_) {
    sqlite3_finalize(statement_);
    return;
  }
  if (!statement_) return;  // moved from
  // A reset ends the statement's read of the database; its result is the last step's, seen then.
  sqlite3_reset(statement_);
  // Otherwise the next borrower would start with this one's values.
  sqlite3_clear_bindings(statement_);
  *lent_ = false;
}

// Only the new object keeps the statement. Both keep lent_, so the null statement is what stops
// the source from clearing the flag too early.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      statement_(std::exchange(other.statement_, nullptr)),
      lent_(other.lent_) {}

void Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's view need not
  // outlive it.
  check(db_,
        sqlite3_bind_text(statement_, index, value.data(), text_length(value), SQLITE_TRANSIENT));
}

void Statement::bind(int index, std::int64_t value) {
  check(db_, sqlite3_bind_int64(statement_, index, value));
}

void Statement::bind(int index, std::nullopt_t) {
  check(db_, sqlite3_bind_null(statement_, index));
}

bool Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  fail(db_, code);
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // SQLite accepts new values only after a reset, and a reset alone keeps the old ones. Its result
  // repeats the last step's error, which step() has already thrown.
  sqlite3_reset(statement_);
  check(db_, sqlite3_clear_bindings(statement_));
}

std::optional<std::string> Statement::text(int column) const {
  // The text is fetched before its length, since fetching may convert the column and so change the
  // byte count.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  if (!bytes) return std::nullopt;
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_, column);
}

Database::Database(const std::filesystem::path& path) {
  const int code =
      sqlite3_open_v2(path.c_str(), &handle_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    // A failed open can still leave a handle. Its message is copied before the close frees it, and
    // the close happens here because a constructor that throws gets no destructor call.
    const std::string message = handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(code);
    sqlite3_close(handle_);
    throw AppError("Could not open the database " + path.string() + ": " + message);
  }
}

Database::~Database() {
  // sqlite3_close refuses a connection that still has statements, so they go first.
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.statement);
  sqlite3_close(handle_);
}

Statement Database::prepared(std::string_view sql) {
  auto found = kept_.find(std::string(sql));
  if (found == kept_.end()) {
    sqlite3_stmt* statement = nullptr;
    check(handle_, sqlite3_prepare_v3(handle_, sql.data(), text_length(sql),
                                      SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
    found = kept_.emplace(std::string(sql), KeptStatement{statement, false}).first;
  }
  if (found->second.lent) return Statement(handle_, sql);
  // The flag's address stays valid while kept_ grows, as an unordered_map does not move its
  // elements when it rehashes.
  return Statement(handle_, found->second.statement, &found->second.lent);
}

void Database::execute(std::string_view sql) {
  const std::string text(sql);  // sqlite3_exec needs a terminated string
  check(handle_, sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr));
}

int Database::changes() const { return sqlite3_changes(handle_); }

// The 32-bit form, which every SQLite of the supported macOS releases has; callers compare counts
// for equality, and a wrap would need 2^32 rows written between two looks.
std::int64_t Database::total_changes() const { return sqlite3_total_changes(handle_); }

void Database::release_memory() { sqlite3_db_release_memory(handle_); }

Transaction::Transaction(Database& db) : db_(db) { db_.execute("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!open_) return;
  // An exception leaving a destructor would end the program.
  try {
    db_.execute("ROLLBACK");
  } catch (const AppError&) {
    // SQLite already rolled back on its own (after a full disk or an I/O error, for example).
  }
}

void Transaction::commit() {
  db_.execute("COMMIT");
  // Not reached when COMMIT throws, so the destructor then still rolls back.
  open_ = false;
}

}  // namespace tavrin::sqlite
