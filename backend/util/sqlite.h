// A thin RAII layer over SQLite's C interface: a connection, prepared statements whose values are
// always bound as parameters (never spliced into the SQL text), and a write transaction that rolls
// back unless committed. Every SQLite failure becomes an AppError carrying SQLite's message.
// A connection and its statements belong to one thread at a time. A connection keeps each SQL
// text it ran prepared, since a sync runs the same few statements for every event and preparing
// them would cost more than running them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace tavrin::sqlite {

class Statement {
 public:
  // A statement of its own, finalised with it.
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;

  // Parameters are numbered from 1 in the order of the SQL's "?". Booleans bind as 0 and 1.
  void bind(int index, std::string_view value);
  void bind(int index, std::int64_t value);
  void bind(int index, std::nullopt_t);
  template <typename T>
  void bind(int index, const std::optional<T>& value) {
    if (value) {
      bind(index, *value);
    } else {
      bind(index, std::nullopt);
    }
  }
  template <typename... Values>
  void bind_all(const Values&... values) {
    int index = 0;
    (bind(++index, values), ...);
  }

  // Moves to the next result row; false when there is none (the statement is then done).
  bool step();
  // Runs a statement that yields no rows.
  void run();
  // Makes the statement ready to run again with new values.
  void reset();

  // Columns are numbered from 0 in the order of the SELECT list.
  std::optional<std::string> text(int column) const;  // nothing for NULL
  std::int64_t integer(int column) const;             // 0 for NULL

 private:
  friend class Database;
  // One of a connection's kept statements, lent until this one goes (then reset for the next use).
  Statement(sqlite3* db, sqlite3_stmt* kept, bool* lent);

  sqlite3* db_;
  sqlite3_stmt* statement_;
  bool* lent_ = nullptr;  // the kept statement's flag; null for a statement of its own
};

class Database {
 public:
  // Opens the file, creating it if missing.
  explicit Database(const std::filesystem::path& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs fixed SQL text (one or more statements without parameters), for schema and pragmas.
  void execute(std::string_view sql);

  // The SQL text must not carry values (they are bound): every distinct text is kept prepared.
  template <typename... Values>
  Statement query(std::string_view sql, const Values&... values) {
    Statement statement = prepared(sql);
    statement.bind_all(values...);
    return statement;
  }
  // Runs one statement that yields no rows; returns the number of rows it changed.
  template <typename... Values>
  int run(std::string_view sql, const Values&... values) {
    query(sql, values...).run();
    return changes();
  }

  int changes() const;
  // Rows changed through this connection since it opened, by every statement however it ran.
  std::int64_t total_changes() const;
  // Frees the memory the connection's page cache holds beyond the pages in use.
  void release_memory();

 private:
  struct KeptStatement {
    sqlite3_stmt* statement = nullptr;
    bool lent = false;
  };

  // The kept statement for `sql`, or a statement of its own while the kept one is in use (a query
  // run inside the loop over the same query's rows).
  Statement prepared(std::string_view sql);

  sqlite3* handle_ = nullptr;
  std::unordered_map<std::string, KeptStatement> kept_;  // by SQL text
};

// BEGIN IMMEDIATE: the write lock is taken (waiting up to the busy timeout) before anything is
// read, so the transaction never fails halfway for want of it.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();  // rolls back unless committed
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace tavrin::sqlite
