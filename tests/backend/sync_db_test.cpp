// The sync state database on real SQLite files: the schema of a new file, the migration of each
// stored older layout, the operations at their edges, and connections of several threads at once.
#include "sync_db.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/local_instant.h"
#include "support/temp_dir.h"
#include "util/app_error.h"
#include "util/sqlite.h"

namespace tavrin {

// Checks SyncDB against real SQLite files in a temporary folder. Tests open it through a fixture
// whose clock stands where the test put it, so that stored times can be compared as exact text.
// Plain sqlite connections work beside it on the same file: they describe the schema, build old
// layouts, damage rows and read columns directly. Migration tests compare the migrated schema with
// that of a new file. The tests of kept results first plant an answer that differs from the stored
// rows, then write, and see which of the two comes back. The last test runs two writers and two
// readers on one SyncDB.
void PrintTo(const JobSummary& job, std::ostream* out) {
  *out << "{tracked " << job.tracked_count << ", held " << job.held_deletions << ", journal "
       << job.has_journal << ", drift " << job.drift_changed << "/" << job.drift_deleted
       << " checked " << job.drift_checked_at.value_or("never") << "}";
}

namespace {

using namespace std::chrono_literals;
using test::local_instant;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Built from the path the compiler had for this source file, so the stored layouts are read from
// the source tree, which must still be there when the tests run.
const std::filesystem::path TESTDATA = std::filesystem::path(__FILE__).parent_path() / "testdata";

// Tables as "column TYPE [NN] [=default] [K<position in key>]; …", indexes as their columns.
std::map<std::string, std::string> describe_schema(const std::filesystem::path& path) {
  // A connection of its own sees only what has been committed, so a migration left in an open
  // transaction would not show here.
  sqlite::Database db(path);
  std::map<std::string, std::string> schema;
  // The filter leaves out SQLite's own entries, such as the sqlite_autoindex tables of primary
  // keys. Keys still show, through the key position of the columns.
  sqlite::Statement entry = db.query(
      "SELECT type, name FROM sqlite_master "
      "WHERE type IN ('table', 'index') AND name NOT LIKE 'sqlite_%'");
  while (entry.step()) {
    const std::string name = *entry.text(1);
    // The entry is made before any column is read, so a table or index stays in the map even if
    // nothing is added to its text.
    std::string& text = schema[name];
    // An index is described by its column names alone, in index order. Its table and its
    // uniqueness do not enter the text.
    if (*entry.text(0) == "index") {
      sqlite::Statement column = db.query("SELECT name FROM pragma_index_info(?)", name);
      while (column.step()) text += *column.text(0) + "; ";
      continue;
    }
    sqlite::Statement column =
        db.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", name);
    while (column.step()) {
      text += *column.text(0) + " " + *column.text(1);
      if (column.integer(2)) text += " NN";
      // The default comes back as the SQL text of its expression, quotes included: a text default
      // reads ='default', a number =0.
      if (const auto value = column.text(3)) text += " =" + *value;
      // SQLite gives 0 for a column outside the primary key and otherwise its place counted from
      // 1. The second column of a two-column key thus ends in K2.
      if (column.integer(4)) text += " K" + std::to_string(column.integer(4));
      text += "; ";
    }
  }
  return schema;
}

std::int64_t pragma_value(const std::filesystem::path& path, const std::string& pragma) {
  sqlite::Database db(path);
  sqlite::Statement row = db.query("PRAGMA " + pragma);
  row.step();
  return row.integer(0);
}

// GoogleTest makes a new fixture object for each test, so no test finds the file or the time
// another one left.
class SyncDBTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return folder_ / "sync_state.db"; }
  // The returned function reads the time at each call, so set_now also takes effect on databases
  // already open. It keeps a pointer to the fixture, so a SyncDB that uses it must not outlive the
  // test.
  SyncDB::Clock clock() {
    return [this] {
      return std::chrono::system_clock::time_point(std::chrono::microseconds(now_us_.load()));
    };
  }
  // Parts below a microsecond are cut off, since the clock holds whole microseconds.
  void set_now(std::chrono::system_clock::time_point instant) {
    now_us_ =
        std::chrono::duration_cast<std::chrono::microseconds>(instant.time_since_epoch()).count();
  }
  // A further call while a SyncDB is open gives a second connection to the same file. The tests
  // use that to write behind the back of the first.
  SyncDB open() { return SyncDB(path(), clock()); }
  // Works on a copy, so that the migration leaves the stored layout as it is for the next run. The
  // copy fails if the file is already there, so this must come before any open() of the test.
  SyncDB open_fixture(const std::string& name) {
    std::filesystem::copy_file(TESTDATA / name, path());
    return open();
  }
  std::map<std::string, std::string> fresh_schema() {
    const std::filesystem::path fresh = folder_ / "fresh.db";
    // Braces are needed: with parentheses the line would declare a variable named fresh. The
    // temporary is gone at the end of the statement, before the schema is read.
    SyncDB{fresh};
    return describe_schema(fresh);
  }

  TempDir folder_;
  // Microseconds since the epoch, 0 until a test calls set_now. Atomic because the clock can be
  // asked from several threads at once.
  std::atomic<std::int64_t> now_us_{0};
};

TEST_F(SyncDBTest, NewFileGetsTheWholeSchemaInWalMode) {
  open();
  // The texts are compared exactly, so a change of the schema must be repeated here. K1 without NN
  // is a key column not declared NOT NULL, which SQLite does not imply for a TEXT key. The entry
  // without types, event_cache_range, is an index.
  EXPECT_EQ(describe_schema(path()),
            (std::map<std::string, std::string>{
                {"sync_map",
                 "pair_id TEXT NN ='default' K1; outlook_id TEXT NN K2; google_event_id TEXT NN; "
                 "outlook_modified TEXT; subject TEXT; synced_at TEXT NN; "},
                {"native_source_state",
                 "pair_id TEXT K1; calendar_id INTEGER NN; migrated_at TEXT NN; "
                 "preserved_legacy_count INTEGER NN =0; "},
                {"sync_log",
                 "id INTEGER K1; timestamp TEXT NN; action TEXT NN; subject TEXT; detail TEXT; "},
                {"event_cache",
                 "pair_id TEXT NN K1; outlook_id TEXT NN K2; subject TEXT; location TEXT; "
                 "description TEXT; start_time TEXT; end_time TEXT; all_day INTEGER NN =0; "
                 "timezone TEXT; is_private INTEGER NN =0; free_busy TEXT; "
                 "is_occurrence INTEGER NN =0; organizer TEXT; attendees TEXT; "
                 "attendee_count INTEGER NN =0; has_reminder INTEGER NN =0; "
                 "reminder_minutes INTEGER NN =0; modified TEXT; cancelled INTEGER NN =0; "
                 "status TEXT NN; status_detail TEXT; google_event_id TEXT; synced_at TEXT; "
                 "captured_at TEXT NN; "},
                {"event_cache_captures", "pair_id TEXT K1; captured_at TEXT NN; "},
      {"event_cache_range", "start_time; end_time; "},
                {"hidden_events",
                 "pair_id TEXT NN K1; outlook_id TEXT NN K2; subject TEXT; hidden_at TEXT NN; "},
                {"held_deletions",
                 "pair_id TEXT NN K1; outlook_id TEXT NN K2; subject TEXT; state TEXT NN; "
                 "held_at TEXT NN; "},
                {"guarded_deletions", "pair_id TEXT NN; deleted_at INTEGER NN; "},
                {"run_journal",
                 "pair_id TEXT NN K1; position INTEGER NN K2; kind TEXT NN; outlook_id TEXT NN; "
                 "google_event_id TEXT NN; subject TEXT; etag TEXT; previous_body TEXT; "
                 "previous_google_event_id TEXT; previous_modified TEXT; previous_subject TEXT; "
                 "previous_synced_at TEXT; undo_started INTEGER NN =0; "},
                {"copy_revisions",
                 "pair_id TEXT NN K1; outlook_id TEXT NN K2; google_event_id TEXT NN; "
                 "etag TEXT NN; "},
                {"google_drift", "pair_id TEXT NN K1; outlook_id TEXT NN K2; kind TEXT NN; "},
                {"drift_checks", "pair_id TEXT K1; checked_at TEXT NN; "},
                {"pending_moves",
                 "pair_id TEXT NN K1; outlook_id TEXT NN K2; from_calendar_id TEXT NN; "
                 "from_account_id TEXT; "},
                {"outlook_rows",
                 "calendar_id INTEGER NN K1; outlook_id TEXT NN K2; modified TEXT NN; "
                 "row TEXT NN; "},
            }));
  // A new file starts at the current version at once. The migration tests below expect the same
  // number from an older file.
  EXPECT_EQ(pragma_value(path(), "user_version"), 3);
  sqlite::Database db(path());
  // WAL mode is recorded in the file itself, so a plain connection that never asked for it reports
  // it too.
  sqlite::Statement mode = db.query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
}

TEST_F(SyncDBTest, SingleJobLayoutMovesEveryMappingToTheDefaultJob) {
  SyncDB db = open_fixture("sync_state_single_job.db");
  // The old rows had no job. Ids of occurrences, missing values and times with or without a
  // fraction must come through unchanged, since the mappings are compared field by field.
  EXPECT_THAT(db.get_all_mappings(),
              UnorderedElementsAre(
                  Mapping{"default", "101", "g101", "Monday, January 5, 2026 at 9:00:00 AM",
                          "Standup", "2026-01-05T09:01:00.123456"},
                  Mapping{"default", "102_occ_20260106", "g102", std::nullopt, std::nullopt,
                          "2026-01-05T09:01:00"}));
  EXPECT_EQ(db.get_recent_logs().size(), 2u);
  EXPECT_EQ(describe_schema(path()), fresh_schema());
  EXPECT_EQ(pragma_value(path(), "user_version"), 3);
}

TEST_F(SyncDBTest, JobColumnUnderAnotherKeyIsRekeyedAndAnOutdatedCacheDropped) {
  SyncDB db = open_fixture("sync_state_job_column_other_key.db");
  // The id "a" stands in two jobs. Both rows can only survive if the new key covers the job as
  // well as the id.
  EXPECT_EQ(db.get_mapping("a", "pair_one")->google_event_id, "ga-one");
  EXPECT_EQ(db.get_mapping("a", "pair_two")->google_event_id, "ga-two");
  // Rows without a job belong to the default job; of two that meet there, the later one stays.
  EXPECT_EQ(db.get_mapping("b")->google_event_id, "gb-new");
  // Without a job the count is that of the default job: "b" and one more row. The rows of "a" in
  // the two named jobs are not among them.
  EXPECT_EQ(db.get_synced_count(), 2);
  EXPECT_EQ(db.get_synced_count("pair_one"), 1);

  // Cached events in an outdated layout are not converted. The tables checked below, whose rows
  // could not be had from a new capture, keep theirs.
  EXPECT_THAT(db.get_cached_events(), IsEmpty());
  EXPECT_EQ(db.native_source("pair_two"), (NativeSource{"pair_two", -7, "2026-01-31T12:00:00", 0}));
  EXPECT_THAT(db.get_hidden_ids("pair_one"), ElementsAre("x"));
  EXPECT_EQ(db.get_recent_logs().size(), 1u);
  EXPECT_EQ(describe_schema(path()), fresh_schema());
}

TEST_F(SyncDBTest, UnversionedCurrentLayoutKeepsEveryRowAcrossReopening) {
  const std::string id = "hx:0000000000000000000000000000000000000000000000000000000000000001";
  // The first round migrates the copied file, the second opens the result again. What the
  // migration does must therefore change nothing when the layout is already current.
  for (int opening = 0; opening < 2; ++opening) {
    SyncDB db = opening == 0 ? open_fixture("sync_state_unversioned_current.db") : open();
    // The result is compared as an optional, so a lost row fails the expectation instead of being
    // read through an empty value.
    EXPECT_EQ(db.get_mapping(id, "pair_one"),
              (Mapping{"pair_one", id, "tv1", "t1", "Meeting", "2026-03-01T08:00:00.5"}));
    ASSERT_EQ(db.get_cached_events().size(), 1u);
    EXPECT_EQ(db.get_cached_event("pair_one", id)->start_time, "2026-03-01T09:00:00+00:00");
    EXPECT_EQ(db.native_source("pair_one")->preserved_legacy_count, 2);
    EXPECT_THAT(db.get_hidden_ids("pair_one"), ElementsAre("hx:ff"));
    EXPECT_EQ(db.get_recent_logs().size(), 1u);
  }
  EXPECT_EQ(describe_schema(path()), fresh_schema());
}

// An older release rebuilds tables in its own layout and keeps the version it finds; a restored
// backup can pair any version with any layout. The stored version must not skip the checks.
TEST_F(SyncDBTest, OlderLayoutsAreRepairedWhateverTheStoredVersion) {
  // 3 is the version a new file gets, 4 the one above it. With either number a check of the
  // version alone would find nothing to do.
  for (const int stored_version : {3, 4}) {
    // Makes room for the next round and does nothing in the first, when there is no file yet. The
    // database of the round before is closed by then.
    std::filesystem::remove(path());
    {
      // The inner block ends this connection before SyncDB opens the file.
      sqlite::Database old(path());
      // Three tables are out of date, each in its own way: sync_map has no job column, event_cache
      // lacks most columns, and run_journal lacks only undo_started. The first and the last must
      // keep their row, the cache is emptied.
      old.execute(
          "CREATE TABLE sync_map (outlook_id TEXT PRIMARY KEY, google_event_id TEXT NOT NULL, "
          "outlook_modified TEXT, subject TEXT, synced_at TEXT NOT NULL);"
          "INSERT INTO sync_map VALUES ('101', 'g101', 'm', 'Standup', '2026-01-05T09:01:00');"
          "CREATE TABLE event_cache (pair_id TEXT, outlook_id TEXT, subject TEXT);"
          "INSERT INTO event_cache VALUES ('default', '101', 'Standup');"
          "CREATE TABLE run_journal (pair_id TEXT NOT NULL, position INTEGER NOT NULL, "
          "kind TEXT NOT NULL, outlook_id TEXT NOT NULL, google_event_id TEXT NOT NULL, "
          "subject TEXT, etag TEXT, previous_body TEXT, previous_google_event_id TEXT, "
          "previous_modified TEXT, previous_subject TEXT, previous_synced_at TEXT, "
          "PRIMARY KEY (pair_id, position));"
          "INSERT INTO run_journal (pair_id, position, kind, outlook_id, google_event_id) "
          "VALUES ('default', 0, 'inserted', '101', 'g101');");
      old.execute("PRAGMA user_version = " + std::to_string(stored_version));
    }
    SyncDB db = open();
    EXPECT_EQ(db.get_mapping("101")->google_event_id, "g101") << stored_version;
    EXPECT_THAT(db.get_cached_events(), IsEmpty()) << stored_version;
    const std::vector<JournalStep> journal = db.get_journal(DEFAULT_PAIR_ID);
    ASSERT_EQ(journal.size(), 1u) << stored_version;
    // The row was written before the column existed, so it takes the column's default of 0.
    EXPECT_FALSE(journal[0].undo_started);
    db.close();
    EXPECT_EQ(describe_schema(path()), fresh_schema()) << stored_version;
    // The repair goes by the layout and leaves the number alone. A 4 is not lowered to 3.
    EXPECT_EQ(pragma_value(path(), "user_version"), stored_version);
  }
}

TEST_F(SyncDBTest, OutlookRowsAreKeptPerCalendarAsEachReadLeavesThem) {
  SyncDB db = open();
  // The flag marks a full read; the last list names the events that vanished. A full read needs no
  // such list, because rows it did not fetch go anyway.
  db.save_outlook_rows(1, {true, {{"a", "m1", "row a"}, {"b", "m1", "row b"}}, {}});
  // The same event id in another calendar: dropping "a" from calendar 1 below must not touch this
  // row.
  db.save_outlook_rows(2, {true, {{"a", "m9", "row of another calendar"}}, {}});
  // A read that fetched what changed: rows replaced or added, rows of vanished events dropped.
  db.save_outlook_rows(1, {false, {{"b", "m2", "row b, edited"}, {"c", "m1", "row c"}}, {"a"}});
  // "a" was named as vanished, "b" was replaced and "c" added. Without the full-read flag, a row
  // named in neither list would have stayed.
  EXPECT_THAT(db.outlook_rows(1), UnorderedElementsAre(StoredOutlookRow{"b", "m2", "row b, edited"},
                                                       StoredOutlookRow{"c", "m1", "row c"}));
  // A full read leaves exactly what it fetched.
  db.save_outlook_rows(1, {true, {{"d", "m1", "row d"}}, {}});
  EXPECT_THAT(db.outlook_rows(1), ElementsAre(StoredOutlookRow{"d", "m1", "row d"}));
  EXPECT_THAT(db.outlook_rows(2), ElementsAre(StoredOutlookRow{"a", "m9", "row of another calendar"}));
  // A calendar never read gives an empty list, not an error.
  EXPECT_THAT(db.outlook_rows(3), IsEmpty());
}

TEST_F(SyncDBTest, MappingsAreUpsertedDeletedAndCountedPerJob) {
  SyncDB db = open();
  // The odd microseconds show that the fraction is stored in full, with six digits. The later
  // write on a whole second has no fraction at all in its text.
  set_now(local_instant(2026, 3, 7, 16, 5, 9) + 123456us);
  db.upsert_mapping("e1", "g1", "m1", "First", "pair_a");
  db.upsert_mapping("e1", "g1-b", std::nullopt, std::nullopt, "pair_b");
  db.upsert_mapping("e2", "g2", "", "Second", "pair_a");
  db.upsert_mapping("e9", "g9", "m9", "Default job");
  EXPECT_EQ(db.get_mapping("e1", "pair_a"),
            (Mapping{"pair_a", "e1", "g1", "m1", "First", "2026-03-07T16:05:09.123456"}));

  set_now(local_instant(2026, 3, 7, 16, 6, 0));
  // An upsert replaces the whole row: the missing marker overwrites "m1" instead of leaving it,
  // and the time moves on.
  db.upsert_mapping("e1", "g1-new", std::nullopt, "First renamed", "pair_a");
  EXPECT_EQ(db.get_mapping("e1", "pair_a"), (Mapping{"pair_a", "e1", "g1-new", std::nullopt,
                                                     "First renamed", "2026-03-07T16:06:00"}));
  // Two rows, "e1" and "e2": the second write of "e1" replaced its row and added none.
  EXPECT_EQ(db.get_synced_count("pair_a"), 2);
  // An empty marker stays an empty text and does not turn into a missing one. Mappings renamed by
  // the identity migration rely on this difference.
  EXPECT_EQ(db.get_mapping("e2", "pair_a")->outlook_modified, "");

  db.delete_mapping("e1", "pair_a");
  EXPECT_FALSE(db.get_mapping("e1", "pair_a"));
  EXPECT_TRUE(db.get_mapping("e1", "pair_b"));

  db.clear_all_mappings("pair_a");
  EXPECT_EQ(db.get_synced_count("pair_a"), 0);
  EXPECT_EQ(db.get_synced_count("pair_b"), 1);
  EXPECT_EQ(db.get_synced_count("pair_never_synced"), 0);
  // Without a job this reads the default job, so the "e1" still held by pair_b does not appear.
  EXPECT_THAT(db.get_all_mappings(), ElementsAre(testing::Field(&Mapping::outlook_id, "e9")));

  // Text is data, never SQL.
  db.upsert_mapping("x'); DROP TABLE sync_map; --", "g", std::nullopt, std::nullopt, "pair_a");
  // The job was empty before, so the count of 1 shows both that the table still exists and that
  // the odd id was stored as a row.
  EXPECT_EQ(db.get_synced_count("pair_a"), 1);

  db.close();
  EXPECT_EQ(db.get_synced_count("pair_b"), 1);  // a new connection after close
}

// A run hands the mappings of its plan to its snapshot; they stand only while nothing was written.
TEST_F(SyncDBTest, MappingsReadEarlierServeOnlyWhileNoRowIsWritten) {
  SyncDB db = open();
  db.upsert_mapping("e1", "g1", "m1", "One", "pair_a");
  // Mappings that differ from the stored ones show where an answer comes from.
  const auto marked_read = [&] {
    MappingsRead read = db.read_mappings("pair_a");
    read.mappings.front().subject = "as read earlier";
    return read;
  };
  // Nothing was written since the read, so the mappings handed in come back, mark and all, without
  // a new query.
  EXPECT_EQ(db.current_mappings("pair_a", marked_read()).front().subject, "as read earlier");

  struct Case {
    const char* write;
    std::function<void()> make;
  };
  // The first two writes leave the mappings of pair_a as they were and still end the use of the
  // earlier read: the rule is that no row at all was written, not that none of this job was.
  const std::vector<Case> cases = {
      {"a mapping of another job", [&] { db.upsert_mapping("e1", "g1", "m1", "One", "pair_b"); }},
      {"a row of another table", [&] { db.add_log("synced", "One"); }},
      {"another connection", [&] { open().upsert_mapping("e1", "g2", "m2", "One", "pair_a"); }},
      {"a new connection", [&] { db.close(); }},
      {"a deletion", [&] { db.delete_mapping("e1", "pair_a"); }},
  };
  for (const Case& c : cases) {
    // Puts "e1" back to its first state, since a case may have changed or deleted it, and
    // marked_read needs a row to mark.
    db.upsert_mapping("e1", "g1", "m1", "One", "pair_a");
    MappingsRead read = marked_read();
    c.make();
    // A marked read handed back would differ from the stored mappings in its subject or, after the
    // deletion, by being there at all.
    EXPECT_EQ(db.current_mappings("pair_a", std::move(read)), db.get_all_mappings("pair_a"))
        << c.write;
  }
}

// The summary is kept between asks, so every write that changes a member of it, also one of
// another connection, must be seen by the next ask.
TEST_F(SyncDBTest, JobSummaryFollowsEveryWriteThatChangesIt) {
  SyncDB db = open();
  set_now(local_instant(2026, 3, 7, 16, 5, 9));
  // An insertion has no earlier body and no earlier mapping, so both are left empty. The update
  // below carries an empty JSON object as its earlier body.
  const JournalEntry insert{JournalKind::inserted, "e2", "g2", "Two", "\"1\"", {}, {}};
  const JournalEntry update{JournalKind::updated, "e1", "g1", "One", "\"2\"", "{}", {}};
  // The third member changes only those members of the expected summary that the write should
  // move, so any other member that moves fails the comparison.
  struct Case {
    const char* write;
    std::function<void()> make;
    std::function<void(JobSummary&)> changes;
  };
  // The order matters, as each case builds on the rows of those before it. The tracked count goes
  // 1, 2, 3 with "e1", "e2" and "e3", falls to 2 with the deletion of "e1", and to 0 with the
  // clearing. Only deletions in the held state count, so two held ones become none once they are
  // kept.
  const std::vector<Case> cases = {
      {"upsert", [&] { db.upsert_mapping("e1", "g1", "m", "One", "pair_a"); },
       [](JobSummary& job) { job.tracked_count = 1; }},
      {"synced write",
       [&] { db.record_synced({{{"pair_a", "e2", "g2", "m", "Two", ""}, "created", {}, insert}}); },
       [](JobSummary& job) { job.tracked_count = 2, job.has_journal = true; }},
      {"another connection", [&] { open().upsert_mapping("e3", "g3", "m", "Three", "pair_a"); },
       [](JobSummary& job) { job.tracked_count = 3; }},
      {"held deletions",
       [&] { db.record_held_deletions("pair_a", {{"e1", "One"}, {"e3", "Three"}}, {}); },
       [](JobSummary& job) { job.held_deletions = 2; }},
      {"copies kept", [&] { db.change_held_state("pair_a", HeldState::held, HeldState::kept); },
       [](JobSummary& job) { job.held_deletions = 0; }},
      {"held again", [&] { db.record_held_deletions("pair_a", {{"e4", "Four"}}, {}); },
       [](JobSummary& job) { job.held_deletions = 1; }},
      {"held cleared", [&] { db.clear_held_deletions("pair_a"); },
       [](JobSummary& job) { job.held_deletions = 0; }},
      {"check of Google",
       [&] {
         db.record_drift("pair_a", {{"e1", DriftKind::changed},
                                    {"e2", DriftKind::deleted},
                                    {"e3", DriftKind::changed}});
       },
       [](JobSummary& job) {
         // Of the three findings "e1" and "e3" are changed and "e2" is deleted. The journaled
         // write of "e1" that follows clears its finding and leaves 1 changed, while the time of
         // the check stays.
         job.drift_changed = 2, job.drift_deleted = 1;
         job.drift_checked_at = "2026-03-07T16:05:09";
       }},
      {"journaled write of a drifted copy", [&] { db.journal_write("pair_a", update); },
       [](JobSummary& job) { job.drift_changed = 1; }},
      {"check of another connection",
       [&] {
         // Both connections read the same fixture clock. The later hour tells this check from the
         // first one.
         set_now(local_instant(2026, 3, 7, 17, 0, 0));
         open().record_drift("pair_a", {});
       },
       [](JobSummary& job) {
         // A check that found nothing still counts as a check: it removes the old findings and
         // sets a new time.
         job.drift_changed = 0, job.drift_deleted = 0;
         job.drift_checked_at = "2026-03-07T17:00:00";
       }},
      {"journal cleared", [&] { db.clear_journal("pair_a"); },
       [](JobSummary& job) { job.has_journal = false; }},
      {"findings cleared", [&] { db.clear_drift("pair_a"); },
       [](JobSummary& job) { job.drift_checked_at.reset(); }},
      {"deletion", [&] { db.delete_mapping("e1", "pair_a"); },
       [](JobSummary& job) { job.tracked_count = 2; }},
      {"clearing", [&] { db.clear_all_mappings("pair_a"); },
       [](JobSummary& job) { job.tracked_count = 0; }},
  };
  // Carried from case to case and never reset, so it holds the sum of all writes so far.
  JobSummary expected;
  for (const Case& c : cases) {
    // Makes sure a summary is already kept when the write comes. Without this ask, the one after
    // the write might simply read the rows and prove nothing.
    db.job_summary("pair_a");
    c.make();
    c.changes(expected);
    EXPECT_EQ(db.job_summary("pair_a"), expected) << c.write;
  }
  // A job that was never written has the summary of a new object, and none of the writes above
  // leaked into it.
  EXPECT_EQ(db.job_summary("pair_b"), JobSummary{});
}

TEST_F(SyncDBTest, GuardedDeletionsCountWithinTheirWindowAndGoWithTheHeldDeletions) {
  using std::chrono::hours;
  const auto start = local_instant(2026, 3, 7, 9, 0);
  set_now(start);
  SyncDB db = open();
  // Two deletions at the same instant count as two, which the table allows by having no key.
  db.note_guarded_deletion("pair_a", hours(24));
  db.note_guarded_deletion("pair_a", hours(24));
  // Hours are added to the instant itself, so a change of the local clock in between cannot shift
  // the window.
  set_now(start + hours(23));
  db.note_guarded_deletion("pair_a", hours(24));
  db.note_guarded_deletion("pair_b", hours(24));
  EXPECT_EQ(db.count_guarded_deletions("pair_a", hours(24)), 3);
  // At hour 23 a window of one hour holds only the deletion just noted. The two from the start are
  // 23 hours old.
  EXPECT_EQ(db.count_guarded_deletions("pair_a", hours(1)), 1);
  set_now(start + hours(24));
  // The first two are now exactly 24 hours old and no longer count, so the window leaves out its
  // older end. The one noted at hour 23 remains.
  EXPECT_EQ(db.count_guarded_deletions("pair_a", hours(24)), 1);

  // Clearing the held deletions also forgets the guarded ones, for this job alone.
  db.clear_held_deletions("pair_a");
  EXPECT_EQ(db.count_guarded_deletions("pair_a", hours(24)), 0);
  EXPECT_EQ(db.count_guarded_deletions("pair_b", hours(24)), 1);
}

TEST_F(SyncDBTest, BindingFailsForABoundJobAndKeepsTheFirst) {
  SyncDB db = open();
  set_now(local_instant(2026, 3, 7, 16, 5, 9));
  db.bind_native_source("pair_a", -5);
  EXPECT_THROW(db.bind_native_source("pair_a", -6), AppError);
  // The failed attempt changed neither the calendar nor the time. A plain binding renames nothing
  // and so records no preserved mappings.
  EXPECT_EQ(db.native_source("pair_a"), (NativeSource{"pair_a", -5, "2026-03-07T16:05:09", 0}));
  EXPECT_FALSE(db.native_source("pair_b"));
}

TEST_F(SyncDBTest, IdentityMigrationRenamesAndBindsAtOnceOrNotAtAll) {
  SyncDB db = open();
  // Three ids in the old form and one that already has the new prefix, in capitals, to show that
  // its case does not matter when the old ones are counted.
  for (const char* id : {"101", "102_occ_20260106", "103", "HX:already"}) {
    db.upsert_mapping(id, std::string("g") + id, "marker", "Subject", "pair_a");
  }
  // The same id in another job must keep its name when pair_a is migrated.
  db.upsert_mapping("101", "g-other-job", "marker", "Subject", "pair_b");
  const auto all_mappings = [&db] {
    std::vector<Mapping> both = db.get_all_mappings("pair_a");
    for (Mapping& mapping : db.get_all_mappings("pair_b")) both.push_back(mapping);
    return both;
  };
  // Whole mappings are kept for comparison, so a rename, a blanked marker or a new time left
  // behind by a failed migration would show.
  const std::vector<Mapping> before = all_mappings();

  // A mapping that vanished after the review stops the whole migration.
  try {
    // The rename of "101" would work by itself, but "gone" names no mapping. Both belong to one
    // change, so "101" must keep its old id as well.
    db.migrate_native_mappings("pair_a", -3, {{"101", "hx:1"}, {"gone", "hx:2"}});
    FAIL() << "migration went on";
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "Mappings changed since migration was reviewed; migration stopped.");
  }
  EXPECT_THAT(all_mappings(), UnorderedElementsAreArray(before));
  EXPECT_FALSE(db.native_source("pair_a"));

  // So does an existing binding, found after the renames were made.
  db.bind_native_source("pair_b", -9);
  EXPECT_THROW(db.migrate_native_mappings("pair_b", -3, {{"101", "hx:1"}}), AppError);
  EXPECT_THAT(all_mappings(), UnorderedElementsAreArray(before));
  EXPECT_EQ(db.native_source("pair_b")->calendar_id, -9);

  // "103" is deliberately not in the list. Mappings without a new id stay as they are and are only
  // counted.
  db.migrate_native_mappings("pair_a", -3, {{"101", "hx:1"}, {"102_occ_20260106", "hx:2"}});
  const std::optional<Mapping> renamed = db.get_mapping("hx:1", "pair_a");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->google_event_id, "g101");
  EXPECT_EQ(renamed->outlook_modified, "");  // counts as changed until the next run writes it
  EXPECT_FALSE(db.get_mapping("101", "pair_a"));
  EXPECT_EQ(db.get_mapping("101", "pair_b")->google_event_id, "g-other-job");
  // "103" is the one mapping left without a New Outlook identity; "HX:" counts as one.
  EXPECT_EQ(db.native_source("pair_a")->preserved_legacy_count, 1);
  EXPECT_EQ(db.native_source("pair_a")->calendar_id, -3);
}

TEST_F(SyncDBTest, LogIsReadNewestFirst) {
  // The fixture clock stands still here, so times taken from it could not order the entries. The
  // growing id can.
  SyncDB db = open();
  db.add_log("created", "Standup");
  db.add_log("error", "Review", "Google said no");
  db.add_log("sync_complete", std::nullopt, "Created 1");
  const std::vector<SyncLogEntry> entries = db.get_recent_logs();
  // Stops the test when an entry is missing, because the lines below index into the list.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].action, "sync_complete");
  EXPECT_EQ(entries[0].subject, std::nullopt);
  EXPECT_EQ(entries[1].detail, "Google said no");
  EXPECT_EQ(entries[2].detail, std::nullopt);
  EXPECT_GT(entries[0].id, entries[1].id);
  // The limit takes the newest two, not the first two written.
  EXPECT_THAT(db.get_recent_logs(2), ElementsAre(entries[0], entries[1]));
}

// Fills the columns that are NOT NULL and have no default, so the row can be stored as it is. The
// capture time is fixed, and tests compare against it.
EventCacheRow cache_row(const std::string& pair_id, const std::string& outlook_id,
                        std::optional<std::string> start, std::optional<std::string> end) {
  EventCacheRow row;
  row.pair_id = pair_id;
  row.outlook_id = outlook_id;
  row.start_time = std::move(start);
  row.end_time = std::move(end);
  row.status = "pending";
  row.captured_at = "2026-03-07T16:05:09";
  return row;
}

// Keeps the order of the rows, so a comparison with a list also checks the order of the query.
std::vector<std::string> ids_of(const std::vector<EventCacheRow>& rows) {
  std::vector<std::string> ids;
  for (const EventCacheRow& row : rows) ids.push_back(row.outlook_id);
  return ids;
}

TEST_F(SyncDBTest, CacheRowKeepsEveryColumn) {
  SyncDB db = open();
  // Nearly all fields get a value other than that of an empty row, so a column left out of the
  // write or the read would come back different.
  EventCacheRow row =
      cache_row("pair_a", "42_occ_20260307", "2026-03-07T00:00:00", "2026-03-08T00:00:00");
  row.subject = "Offsite";
  row.location = "Room \u00e9";
  // Empty but present: it must not come back as missing.
  row.description = "";
  row.all_day = true;
  row.timezone = "Europe/Berlin";
  row.is_private = true;
  row.free_busy = "tentative";
  row.is_occurrence = true;
  row.organizer = "Ann";
  row.attendees = R"([{"email":"a@example.com","name":"A","role":"required","status":"accepted"}])";
  // Does not match the single attendee in the text above on purpose. The count is stored as given
  // and not worked out from the list.
  row.attendee_count = 150;
  row.has_reminder = true;
  row.reminder_minutes = 15;
  row.modified = "m1";
  row.cancelled = true;
  row.status_detail = "Cancelled in Outlook";
  row.google_event_id = "g42";
  row.synced_at = "2026-03-07T16:00:00.5";
  db.replace_event_cache("pair_a", {row});
  EXPECT_EQ(db.get_cached_event("pair_a", row.outlook_id), row);
  EXPECT_FALSE(db.get_cached_event("pair_b", row.outlook_id));
}

TEST_F(SyncDBTest, RangeQueryReturnsEventsOverlappingTheHalfOpenRange) {
  SyncDB db = open();
  // An event overlaps the range from 09:00 to 12:00 if it starts before 12:00 and ends after
  // 09:00. So "ends_at_start", ending at 09:00 sharp, and "begins_at_end", starting at 12:00
  // sharp, are both out, while "across_start" is in with its last half hour.
  db.replace_event_cache(
      "pair_a", {cache_row("pair_a", "ends_at_start", "2026-03-07T08:00:00", "2026-03-07T09:00:00"),
                 cache_row("pair_a", "across_start", "2026-03-07T08:30:00", "2026-03-07T09:30:00"),
                 cache_row("pair_a", "inside", "2026-03-07T10:00:00", "2026-03-07T11:00:00"),
                 cache_row("pair_a", "begins_at_end", "2026-03-07T12:00:00", "2026-03-07T13:00:00"),
                 cache_row("pair_a", "no_end", "2026-03-07T10:30:00", std::nullopt)});
  db.replace_event_cache(
      "pair_b", {cache_row("pair_b", "other_job", "2026-03-07T09:15:00", "2026-03-07T09:45:00")});
  // These texts have one fixed form from year to second, so comparing them as text gives the order
  // of time.
  const std::string start = "2026-03-07T09:00:00";
  const std::string end = "2026-03-07T12:00:00";
  struct Case {
    std::optional<std::string> pair_id, start, end;
    std::vector<std::string> ids;
  };
  // A missing job or bound does not filter. "no_end" fails any lower bound, as it has no end to
  // compare, and appears only where the start is left open. The lists are in order of start time,
  // also across jobs: "other_job" at 09:15 falls between "across_start" at 08:30 and "inside" at
  // 10:00.
  const Case cases[] = {
      {"pair_a", start, end, {"across_start", "inside"}},
      {std::nullopt, start, end, {"across_start", "other_job", "inside"}},
      {"pair_a", std::nullopt, end, {"ends_at_start", "across_start", "inside", "no_end"}},
      {"pair_a", start, std::nullopt, {"across_start", "inside", "begins_at_end"}},
      {std::nullopt,
       std::nullopt,
       std::nullopt,
       {"ends_at_start", "across_start", "other_job", "inside", "no_end", "begins_at_end"}},
      {"pair_none", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_of(db.get_cached_events(c.pair_id, c.start, c.end)), c.ids)
        << c.pair_id.value_or("-") << " " << c.start.value_or("-") << " " << c.end.value_or("-");
  }
}

TEST_F(SyncDBTest, CacheIsReplacedPerJobAsAWholeOrNotAtAll) {
  SyncDB db = open();
  const std::string day = "2026-03-07T09:00:00";
  db.replace_event_cache(
      "pair_a", {cache_row("pair_a", "a1", day, day), cache_row("pair_a", "a2", day, day)});
  db.replace_event_cache("pair_b", {cache_row("pair_b", "b1", day, day)});

  // The second row repeats the key of the first and fails. By then the old rows may already be
  // deleted, so they can only be there afterwards if the whole replacement is one transaction.
  EXPECT_THROW(db.replace_event_cache("pair_a", {cache_row("pair_a", "new", day, day),
                                                 cache_row("pair_a", "new", day, day)}),
               AppError);
  EXPECT_THAT(ids_of(db.get_cached_events("pair_a")), UnorderedElementsAre("a1", "a2"));

  db.update_cached_status("pair_a", "a1", "hidden", "Hidden by user");
  // A status for an event that is not cached changes nothing and, as checked below, adds no row.
  db.update_cached_status("pair_a", "not_cached", "hidden");
  EXPECT_EQ(db.get_cached_event("pair_a", "a1")->status, "hidden");
  EXPECT_EQ(db.get_cached_event("pair_a", "a1")->status_detail, "Hidden by user");
  EXPECT_FALSE(db.get_cached_event("pair_a", "not_cached"));

  // An empty list is a valid replacement and leaves the job without rows.
  db.replace_event_cache("pair_a", {});
  EXPECT_THAT(db.get_cached_events("pair_a"), IsEmpty());
  EXPECT_THAT(ids_of(db.get_cached_events("pair_b")), ElementsAre("b1"));
  db.clear_event_cache("pair_b");
  EXPECT_THAT(db.get_cached_events(), IsEmpty());
}

TEST_F(SyncDBTest, CacheUpdateWritesWhatChangedRemovesWhatIsGoneAndStampsEveryRow) {
  SyncDB db = open();
  const std::string day = "2026-03-07T09:00:00";
  db.replace_event_cache("pair_a", {cache_row("pair_a", "kept", day, day),
                                    cache_row("pair_a", "changed", day, day),
                                    cache_row("pair_a", "gone", day, day)});
  db.replace_event_cache("pair_b", {cache_row("pair_b", "gone", day, day)});
  // Gives "kept" a state that exists only in the stored row. It is lost if the update rewrites
  // rows it was not asked to write.
  db.update_cached_status("pair_a", "kept", "hidden", "Hidden by user");

  EventCacheRow changed = cache_row("pair_a", "changed", day, day);
  changed.subject = "New title";
  const EventCacheRow added = cache_row("pair_a", "added", day, day);
  const std::string read_at = "2026-03-08T10:00:00";
  {
    // The block ends the writer before the rows are read back.
    SyncDB::EventCacheWriter writer = db.write_event_cache("pair_a");
    writer.write(changed);
    writer.write(added);
    writer.remove("gone");
    // The capture time goes to all rows of the job, also those not written here. The second
    // argument is the set of row digests to keep for the next take, none in this test.
    writer.commit(read_at, {});
  }

  const auto rows = db.get_cached_events("pair_a");
  EXPECT_THAT(ids_of(rows), UnorderedElementsAre("kept", "changed", "added"));
  for (const EventCacheRow& row : rows) EXPECT_EQ(row.captured_at, read_at) << row.outlook_id;
  EXPECT_EQ(db.get_cached_event("pair_a", "changed")->subject, "New title");
  // A row the update did not write keeps what was stored, apart from its capture time.
  EXPECT_EQ(db.get_cached_event("pair_a", "kept")->status, "hidden");
  // The row with the same id in the other job was neither removed nor stamped.
  EXPECT_EQ(db.get_cached_event("pair_b", "gone")->captured_at, "2026-03-07T16:05:09");

  // A key written twice fails the whole update.
  EventCacheRow twice = cache_row("pair_a", "twice", day, day);
  // The exception destroys the writer before a commit has succeeded, and the removal of "kept"
  // made just before is undone with the rest.
  EXPECT_THROW(
      {
        SyncDB::EventCacheWriter writer = db.write_event_cache("pair_a");
        writer.remove("kept");
        writer.write(twice);
        writer.write(twice);
        writer.commit("2026-03-09T00:00:00", {});
      },
      AppError);
  EXPECT_THAT(ids_of(db.get_cached_events("pair_a")),
              UnorderedElementsAre("kept", "changed", "added"));
  EXPECT_EQ(db.get_cached_event("pair_a", "kept")->captured_at, read_at);
}

// The digests a snapshot kept stand for the rows only while nothing else writes the cache: every
// other way the rows may change must make the next take read them.
TEST_F(SyncDBTest, KeptRowDigestsGiveWayToEveryOtherWriteOfTheCache) {
  SyncDB db = open();
  const std::string day = "2026-03-07T09:00:00";
  const EventCacheRow row = cache_row("pair_a", "a1", day, day);
  // The commit below stamps the row with 09:00, while this row says 16:05:09, and the digests must
  // still be equal. The capture time is therefore no part of what a digest compares.
  const RowDigests stored = {{"a1", row_digest(row)}};
  // Digests that differ from the rows show where a take's answer comes from.
  CachedRowDigest unlike_the_row;
  // Any number that is not the digest of the row would do.
  unlike_the_row.content = 7;
  const RowDigests kept = {{"a1", unlike_the_row}};
  struct Case {
    const char* change;
    std::function<void()> make;
  };
  // The first two changes concern only pair_b, and the first finds no cached row to change. Both
  // must still end the use of the digests kept for pair_a. The last one drops its writer without a
  // commit, so the rows stay the same and only the kept digests go.
  const std::vector<Case> cases = {
      {"status", [&] { db.update_cached_status("pair_b", "b1", "hidden"); }},
      {"another connection",
       [&] { open().replace_event_cache("pair_b", {cache_row("pair_b", "b1", day, day)}); }},
      {"replacement", [&] { db.replace_event_cache("pair_a", {row}); }},
      {"a write left without commit", [&] { db.write_event_cache("pair_a").write(row); }},
  };
  // Stores the row and hands the commit digests that do not belong to it. Run twice per case,
  // because a take uses up what was kept.
  const auto write_kept = [&] {
    SyncDB::EventCacheWriter writer = db.write_event_cache("pair_a");
    writer.write(row);
    writer.commit(day, kept);
  };
  for (const Case& c : cases) {
    write_kept();
    EXPECT_EQ(db.take_row_digests("pair_a"), kept) << c.change;
    // The first take gave the kept digests away, so this one has to work them out from the stored
    // rows.
    EXPECT_EQ(db.take_row_digests("pair_a"), stored) << c.change << ": a second take reads";
    write_kept();
    c.make();
    EXPECT_EQ(db.take_row_digests("pair_a"), stored) << c.change;
  }
}

std::optional<std::string> hidden_at(const std::filesystem::path& path,
                                     const std::string& outlook_id) {
  sqlite::Database db(path);
  sqlite::Statement row =
      db.query("SELECT hidden_at FROM hidden_events WHERE outlook_id = ?", outlook_id);
  // No row gives an empty value, so the caller's comparison fails instead of reading a column that
  // is not there.
  return row.step() ? row.text(0) : std::nullopt;
}

TEST_F(SyncDBTest, HidingAgainKeepsTheFirstTimeAndTakesTheNewSubject) {
  SyncDB db = open();
  set_now(local_instant(2026, 3, 7, 16, 5, 9));
  db.hide_event("e1", "Old title", "pair_a");
  // The clock moves on before the event is hidden again, so a renewed time would read 17:00:00
  // instead of 16:05:09.
  set_now(local_instant(2026, 3, 7, 17, 0, 0));
  db.hide_event("e1", "New title", "pair_a");
  db.hide_event("e2", std::nullopt, "pair_a");
  db.hide_event("e1", "Other job", "pair_b");
  EXPECT_EQ(hidden_at(path(), "e1"), "2026-03-07T16:05:09");
  sqlite::Database raw(path());
  sqlite::Statement subject = raw.query(
      "SELECT subject FROM hidden_events WHERE pair_id = ? AND outlook_id = ?", "pair_a", "e1");
  ASSERT_TRUE(subject.step());
  EXPECT_EQ(subject.text(0), "New title");

  EXPECT_THAT(db.get_hidden_ids("pair_a"), ElementsAre("e1", "e2"));
  db.unhide_event("e1", "pair_a");
  EXPECT_THAT(db.get_hidden_ids("pair_a"), ElementsAre("e2"));
  db.clear_hidden_events("pair_a");
  EXPECT_THAT(db.get_hidden_ids("pair_a"), IsEmpty());
  // The same event hidden in another job outlives both the unhiding and the clearing in pair_a.
  EXPECT_THAT(db.get_hidden_ids("pair_b"), ElementsAre("e1"));
}

// Each write of a run goes into the job's journal in order, keeps the revision it left the copy
// at (a deletion forgets it), and replaces what a check of Google found of that copy.
TEST_F(SyncDBTest, AJournaledWriteKeepsItsRevisionAndClearsTheCopysFinding) {
  SyncDB db = open();
  const Mapping before{"pair_a", "e2", "g2", "m1", "Old", "2026-03-07T16:05:09"};
  // One write of each kind. Only the update and the deletion carry what was there before, as an
  // insertion has nothing to go back to.
  const std::vector<JournalEntry> writes = {
      {JournalKind::inserted, "e1", "g1", "New", "\"1\"", std::nullopt, std::nullopt},
      {JournalKind::updated, "e2", "g2", "Changed", "\"2\"", R"({"summary":"Old"})", before},
      {JournalKind::deleted, "e3", "g3", "Gone", std::nullopt, R"({"summary":"Gone"})",
       Mapping{"pair_a", "e3", "g3", std::nullopt, std::nullopt, "2026-03-07T16:05:09"}},
  };
  // Gives the deletion of "e3" a revision to forget. Without it, its absence below would prove
  // nothing.
  db.remember_revision("pair_a", "e3", "g3", "\"0\"");
  // "e2" is written below and loses its finding. "e4" is not, and keeps it until the group write
  // further down.
  db.record_drift("pair_a", {{"e2", DriftKind::changed}, {"e4", DriftKind::deleted}});
  for (const JournalEntry& write : writes) db.journal_write("pair_a", write);

  std::vector<JournalEntry> journaled;
  // The position is left out of the comparison, but the order of the list still has to be that of
  // the writes.
  for (const JournalStep& step : db.get_journal("pair_a")) journaled.push_back(step.entry);
  EXPECT_EQ(journaled, writes);
  EXPECT_TRUE(db.has_journal("pair_a"));
  EXPECT_FALSE(db.has_journal("pair_b"));
  EXPECT_EQ(db.get_revisions("pair_a"),
            (std::map<std::string, CopyRevision>{{"e1", {"g1", "\"1\""}},
                                                 {"e2", {"g2", "\"2\""}}}));
  EXPECT_THAT(db.get_drift("pair_a"), ElementsAre(DriftFinding{"e4", DriftKind::deleted}));
  // Clearing a finding does not undo the check that made it, so its time remains.
  EXPECT_TRUE(db.drift_checked_at("pair_a").has_value());
  // Writes recorded as a run's group clear their copies' findings too.
  db.record_synced({{{"pair_a", "e4", "g4", "m", "Back", ""}, "re-created", std::nullopt,
                     JournalEntry{JournalKind::inserted, "e4", "g4", "Back", "\"4\"",
                                  std::nullopt, std::nullopt}}});
  EXPECT_THAT(db.get_drift("pair_a"), IsEmpty());

  // The two clears together leave nothing of the run, the kept revisions included.
  db.clear_journal("pair_a");
  db.clear_drift("pair_a");
  EXPECT_FALSE(db.has_journal("pair_a"));
  EXPECT_THAT(db.get_revisions("pair_a"), IsEmpty());
  EXPECT_THAT(db.get_drift("pair_a"), IsEmpty());
  EXPECT_FALSE(db.drift_checked_at("pair_a").has_value());
}

// A damaged row would make every undo fail, or restore what the run never took away: the journal
// is dropped and the undo told so, once.
TEST_F(SyncDBTest, AJournalWithAnUnreadableRowIsDroppedWhenRead) {
  // Each second text is an assignment that goes into the SET part of the UPDATE below. It damages
  // the journal's update step, which needs a known kind, a Google id and an earlier body that is a
  // JSON object.
  const struct {
    const char* damage;
    const char* row;
  } cases[] = {
      {"an unknown kind", "kind = 'moved'"},
      {"no Google id", "google_event_id = ''"},
      {"an update without its earlier body", "previous_body = NULL"},
      {"an earlier body that is no JSON object", "previous_body = '{\"summary\": '"},
      {"an earlier body that is JSON but no event", "previous_body = '[1]'"},
  };
  SyncDB db = open();
  for (const auto& [damage, row] : cases) {
    // The journal is written anew in each round, because reading it damaged drops it.
    db.journal_write("pair_a", {JournalKind::inserted, "e1", "g1", "One", "\"1\"", {}, {}});
    db.journal_write("pair_a", {JournalKind::updated, "e2", "g2", "Two", "\"2\"", "{}", {}});
    db.journal_write("pair_b", {JournalKind::inserted, "e1", "g9", "Other", "\"1\"", {}, {}});
    // Positions count from 0 in each new journal, so position 1 is the update. A plain connection
    // writes the damage past the checks of SyncDB.
    sqlite::Database(path()).run(std::string("UPDATE run_journal SET ") + row +
                                 " WHERE pair_id = 'pair_a' AND position = 1");

    EXPECT_THAT([&] { db.get_journal("pair_a"); },
                ::testing::ThrowsMessage<AppError>(::testing::StrEq(UNREADABLE_JOURNAL)))
        << damage;
    EXPECT_FALSE(db.has_journal("pair_a")) << damage;
    // One unreadable row costs its own job the journal, not the other job. Clearing it next lets
    // the following round expect one step again.
    EXPECT_EQ(db.get_journal("pair_b").size(), 1u) << damage;
    db.clear_journal("pair_b");
  }
}

// After an undo's Google write, the job's records are put back at once; a step marked before
// that write outlives the end of its undo, so that a write whose answer was lost is settled later.
TEST_F(SyncDBTest, AnUndoStepPutsTheRecordsBackAtOnceAndAMarkedStepOutlivesItsUndo) {
  SyncDB db = open();
  // The state from before the run, with marker "m1". The undo must bring it back over the "m2"
  // stored below.
  const Mapping before{"pair_a", "e1", "g1", "m1", "Old", "2026-03-07T16:05:09"};
  db.journal_write("pair_a", {JournalKind::inserted, "e2", "g2", "New", "\"1\"", {}, {}});
  db.journal_write("pair_a", {JournalKind::updated, "e1", "g1", "Changed", "\"2\"", "{}", before});
  db.upsert_mapping("e1", "g1", "m2", "Changed", "pair_a");
  db.upsert_mapping("e2", "g2", "m", "New", "pair_a");
  db.record_drift("pair_a", {{"e1", DriftKind::changed}});
  const std::vector<JournalStep> steps = db.get_journal("pair_a");
  ASSERT_EQ(steps.size(), 2u);

  // Position 1 is the update. The mark is set before the Google write it stands for.
  db.set_undo_started("pair_a", steps[1].position, true);
  EXPECT_THAT(db.started_undo_steps("pair_a"), ElementsAre(::testing::Field(
                                                   &JournalStep::position, steps[1].position)));
  // The last argument is the revision Google gave the restored copy. The step's earlier mapping is
  // put back, the finding is cleared and the step leaves the journal, all in this one call.
  db.finish_undo_step("pair_a", steps[1], "\"3\"");
  EXPECT_EQ(db.get_mapping("e1", "pair_a")->outlook_modified, "m1");
  EXPECT_EQ(db.get_revisions("pair_a").at("e1"), (CopyRevision{"g1", "\"3\""}));
  EXPECT_THAT(db.get_drift("pair_a"), IsEmpty());
  EXPECT_EQ(db.get_journal("pair_a").size(), 1u);

  db.set_undo_started("pair_a", steps[0].position, true);
  // Ends the undo as a whole. Only the marked insertion stays, so it can still be finished below.
  db.clear_journal_but_started_undo("pair_a");
  ASSERT_EQ(db.started_undo_steps("pair_a").size(), 1u);
  // Undoing an insertion leaves no copy in Google, so there is no revision to pass, and the
  // mapping and the kept revision of "e2" go as well.
  db.finish_undo_step("pair_a", steps[0], std::nullopt);
  EXPECT_FALSE(db.get_mapping("e2", "pair_a").has_value());
  EXPECT_FALSE(db.get_revisions("pair_a").contains("e2"));
  EXPECT_FALSE(db.has_journal("pair_a"));
}

// Readers on other threads see a job's cache either wholly old or wholly new while a writer
// replaces it and another writer adds mappings, all through the one shared connection.
TEST_F(SyncDBTest, ThreadsSharingTheDatabaseNeverSeeAHalfReplacedCache) {
  SyncDB db = open();
  // A constant expression, so the lambda below can use it without capturing it.
  constexpr int rows_per_snapshot = 20;
  const auto snapshot = [](int generation) {
    std::vector<EventCacheRow> rows;
    for (int i = 0; i < rows_per_snapshot; ++i) {
      EventCacheRow row = cache_row("pair_a", "e" + std::to_string(i), "2026-03-07T09:00:00",
                                    "2026-03-07T10:00:00");
      // All rows of one snapshot share this subject and all snapshots share their ids, so rows
      // from two generations in one read show as unequal subjects.
      row.subject = "generation " + std::to_string(generation);
      rows.push_back(row);
    }
    return rows;
  };
  // Done before the threads start, so that even the first read finds a full snapshot.
  db.replace_event_cache("pair_a", snapshot(0));

  std::atomic<bool> writers_done{false};
  std::atomic<int> torn_reads{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> threads;
  // An exception leaving a thread's function ends the whole program, so a failed write here shows
  // as a crash and not as a failed expectation.
  threads.emplace_back([&] {
    for (int generation = 1; generation <= 60; ++generation) {
      db.replace_event_cache("pair_a", snapshot(generation));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      // The ids run from "e0" to "e199" without a repeat, so the final count of 200 proves that no
      // write was lost.
      db.upsert_mapping("e" + std::to_string(i), "g", std::nullopt, std::nullopt, "pair_a");
    }
  });
  for (int reader = 0; reader < 2; ++reader) {
    threads.emplace_back([&] {
      while (!writers_done) {
        const std::vector<EventCacheRow> rows = db.get_cached_events("pair_a");
        // A read caught between deletion and insertion would have the wrong number of rows, and
        // one caught between two generations mixed subjects. Both count as torn.
        const bool whole = rows.size() == rows_per_snapshot &&
                           std::all_of(rows.begin(), rows.end(), [&rows](const EventCacheRow& row) {
                             return row.subject == rows[0].subject;
                           });
        if (!whole) ++torn_reads;
        ++reads;
      }
    });
  }
  threads[0].join();
  threads[1].join();
  // Set only after both writers are done, so the readers keep reading for as long as anything is
  // written. Setting it earlier would let them stop and miss the overlap.
  writers_done = true;
  threads[2].join();
  threads[3].join();

  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn_reads, 0);
  EXPECT_EQ(db.get_synced_count("pair_a"), 200);
  // Only one thread replaces the cache, in rising order, so the last generation is the one that
  // stays.
  EXPECT_EQ(db.get_cached_events("pair_a")[0].subject, "generation 60");
}

}  // namespace
}  // namespace tavrin
