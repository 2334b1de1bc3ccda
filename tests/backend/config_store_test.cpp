// The sync job store against real files in a temporary folder: normalisation, migration of the
// first release's layout, the exact file text, refusal of broken files, atomic writes under
// injected faults, and concurrent writers.
#include "config_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/local_instant.h"
#include "support/temp_dir.h"
#include "util/app_error.h"
#include "util/atomic_file.h"

namespace tavrin {
namespace {

using json = nlohmann::ordered_json;
using test::local_instant;
using test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Reads in binary so that comparisons are exact to the byte. A file that cannot be opened gives
// empty text, the same as an empty file.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Replaces the file directly, as an editor would, without going through the counted calls, so it
// does not add to renames. The temporary stream is closed at the end of the statement; the text is
// therefore on file before a test sets the modification time or lets the store read.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Returns a set because directory iteration has no defined order. Comparing it with the one
// expected name also reveals a temporary file left behind.
std::set<std::string> file_names(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The real calls, counting the renames that end every completed write, with one step failing
// on request the way a full disk or an I/O error fails it.
class FaultyFileCalls : public FileCalls {
 public:
  enum class Step { none, create, write, sync, close, rename };
  Step failing = Step::none;
  // Counts the renames that are passed on to the real call; one refused by the injected fault
  // returns before the increment.
  int renames = 0;

  int create_exclusive(const char* path, mode_t mode) override {
    if (failing == Step::create) return fail(EACCES);
    return FileCalls::create_exclusive(path, mode);
  }
  // The first call writes half and returns that short count, so the caller has to come back for
  // the rest, and that second call fails. With 600 bytes, 300 reach the file and the attempt at
  // the other 300 gets ENOSPC. This leaves a partly filled temporary file, which a failure on the
  // first call would not.
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (failing != Step::write) return FileCalls::write(fd, data, size);
    // Half the text reaches the temporary file before the disk fills up.
    if (wrote_part_) return fail(ENOSPC);
    wrote_part_ = true;
    return FileCalls::write(fd, data, size / 2);
  }
  int fsync(int fd) override { return failing == Step::sync ? fail(EIO) : FileCalls::fsync(fd); }
  int close(int fd) override {
    const int result = FileCalls::close(fd);  // the descriptor is gone even when close fails
    return failing == Step::close ? fail(EIO) : result;
  }
  int rename(const char* from, const char* to) override {
    if (failing == Step::rename) return fail(EXDEV);
    ++renames;
    return FileCalls::rename(from, to);
  }

 private:
  // Follows the POSIX convention the real calls use: the reason goes into errno and the result is
  // -1.
  static int fail(int error) {
    errno = error;
    return -1;
  }
  // Stays set once half a text has been written, so a second write fault needs a fresh object; the
  // failure test assigns one for each step.
  bool wrote_part_ = false;
};

class ConfigStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return folder_ / "sync_config.json"; }
  // The store works through the address of calls_, so a test can switch faults or reset the
  // counter after the store is built. Assigning a new FaultyFileCalls to calls_ keeps that address
  // valid. A store must not outlive the fixture; the tests hold theirs as locals. With an empty
  // clock, mark_synced still stamps a time.
  ConfigStore make_store(ConfigStore::Clock clock = {}) {
    return ConfigStore(path(), std::move(clock), &calls_);
  }

  TempDir folder_;
  FaultyFileCalls calls_;
};

SyncPair normalised(const std::string& record) { return sync_pair_from_json(json::parse(record)); }

TEST(SyncPairNormalisation, ConvertsEachListedMemberAndKeepsTheRest) {
  struct Case {
    const char* record;
    const char* member;
    const char* expected;
  };
  // Absent and empty differ: no name gives "Default sync", but an empty or null one gives
  // "Calendar sync". Numbers are cut towards zero (14.9 to 14, -2.7 to -2), while the text "14.5"
  // is not a whole number and falls back to the default 7, as 1e300 falls back to 15 because no
  // integer type holds it. Switches go by emptiness or zero, so the text "false" counts as true.
  // No range is enforced here: an interval of -10 stays.
  const Case cases[] = {
      {"null", "id", R"("default")"},
      {"{}", "name", R"("Default sync")"},
      {R"({"name": ""})", "name", R"("Calendar sync")"},
      {R"({"name": null})", "name", R"("Calendar sync")"},
      {R"({"name": "Work"})", "name", R"("Work")"},
      {R"({"days_back": 3})", "id", R"("default")"},
      {R"({"google_account_id": "Ann.Lee@Example.COM"})", "google_account_id",
       R"("ann.lee@example.com")"},
      {R"({"google_account_id": ""})", "google_account_id", "null"},
      {R"({"days_back": 14})", "days_back", "14"},
      {R"({"days_back": "14"})", "days_back", "14"},
      {R"({"days_back": " -3 "})", "days_back", "-3"},
      {R"({"days_back": "+5"})", "days_back", "5"},
      {R"({"days_back": "14.5"})", "days_back", "7"},
      {R"({"days_back": null})", "days_back", "7"},
      {R"({"days_back": "many"})", "days_back", "7"},
      {R"({"days_back": [1]})", "days_back", "7"},
      {R"({"days_back": 14.9})", "days_back", "14"},
      {R"({"days_back": -2.7})", "days_back", "-2"},
      {R"({"days_back": true})", "days_back", "1"},
      {R"({"days_back": 0})", "days_back", "0"},
      {R"({"days_ahead": {}})", "days_ahead", "30"},
      {R"({"sync_interval": 1e300})", "sync_interval", "15"},
      {R"({"sync_interval": -10})", "sync_interval", "-10"},
      {R"({"copy_attendees": "false"})", "copy_attendees", "true"},
      {R"({"copy_attendees": 0})", "copy_attendees", "false"},
      {R"({"copy_attendees": 0.5})", "copy_attendees", "true"},
      {R"({"delete_removed": ""})", "delete_removed", "false"},
      {R"({"delete_removed": []})", "delete_removed", "false"},
      {R"({"enabled": null})", "enabled", "false"},
      {R"({"include_recurring": {"a": 1}})", "include_recurring", "true"},
      {R"({"outlook_calendar_id": -12})", "outlook_calendar_id", "-12"},
      {R"({"google_calendar_id": null})", "google_calendar_id", "null"},
      {R"({"last_sync": "2026-03-07 04:05 PM"})", "last_sync", R"("2026-03-07 04:05 PM")"},
      {R"({"preserve_next_sync": "yes"})", "preserve_next_sync", R"("yes")"},
  };
  for (const Case& c : cases) {
    // Comparing through the written form checks reading and writing together and lets a case name
    // its member as text; at() throws if the member was not written.
    const json record = sync_pair_to_json(normalised(c.record));
    EXPECT_EQ(record.at(c.member), json::parse(c.expected)) << c.record;
  }
}

// An absent id becomes "default", as the table above shows, whereas an empty or null one is
// replaced by a generated id. Two generated ids must differ, or a second new job would replace the
// first on upsert.
TEST(SyncPairNormalisation, GeneratesAnIdOnlyForAnEmptyOne) {
  EXPECT_THAT(normalised(R"({"id": ""})").id, MatchesRegex("pair_[0-9a-f]{10}"));
  EXPECT_THAT(normalised(R"({"id": null})").id, MatchesRegex("pair_[0-9a-f]{10}"));
  EXPECT_NE(normalised(R"({"id": ""})").id, normalised(R"({"id": ""})").id);
  EXPECT_EQ(normalised(R"({"id": "pair_x"})").id, "pair_x");
}

TEST(SyncPairNormalisation, WritesListedMembersFirstThenTheOthersInTheirOrder) {
  // "enabled" stands between unlisted members here but moves to its fixed place, while zeta,
  // preserve_next_sync and alpha keep their relative order after the listed ones. Listed members
  // that the record lacks, such as last_sync, are written too.
  const SyncPair pair = normalised(R"({"zeta": 1, "preserve_next_sync": true, "enabled": false,
                                      "alpha": {"b": [2]}, "id": "p"})");
  EXPECT_TRUE(pair.preserve_next_sync());
  const json record = sync_pair_to_json(pair);
  std::vector<std::string> names;
  for (const auto& [name, value] : record.items()) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("id", "name", "outlook_calendar_id", "google_calendar_id",
                                 "google_account_id", "days_back", "days_ahead", "sync_interval",
                                 "include_recurring", "delete_removed", "copy_attendees", "enabled",
                                 "last_sync", "zeta", "preserve_next_sync", "alpha"));
}

TEST_F(ConfigStoreTest, MissingFileIsAnEmptyListUntilTheFirstSave) {
  ConfigStore store = make_store();
  // Reading must not create the file: a missing one counts as an empty list, not as a failure, and
  // the first change writes it.
  EXPECT_TRUE(store.list_pairs().empty());
  EXPECT_FALSE(store.get_pair("default"));
  EXPECT_FALSE(std::filesystem::exists(path()));

  store.upsert_pair(SyncPair{});
  EXPECT_EQ(json::parse(read_text(path()))["version"], 2);
  EXPECT_EQ(store.list_pairs().size(), 1u);
}

TEST_F(ConfigStoreTest, WritesTheExactFileText) {
  SyncPair pair;
  pair.id = "pair_0123456789";
  pair.name = "Caf\u00e9 \u2615 \U0001F600";
  pair.outlook_calendar_id = -42;
  pair.google_calendar_id = "team@group.calendar.google.com";
  pair.google_account_id = "Me@Example.com";
  pair.last_sync = "2026-03-07 04:05 PM";
  pair.trailing_members["note"] = "\u00fc\n";
  pair.set_preserve_next_sync(true);
  make_store().upsert_pair(pair);

  EXPECT_EQ(read_text(path()), R"({
  "version": 2,
  "pairs": [
    {
      "id": "pair_0123456789",
      "name": "Caf\u00e9 \u2615 \ud83d\ude00",
      "outlook_calendar_id": -42,
      "google_calendar_id": "team@group.calendar.google.com",
      "google_account_id": "me@example.com",
      "days_back": 7,
      "days_ahead": 30,
      "sync_interval": 15,
      "include_recurring": true,
      "delete_removed": true,
      "copy_attendees": false,
      "enabled": true,
      "last_sync": "2026-03-07 04:05 PM",
      "note": "\u00fc\n",
      "preserve_next_sync": true
    }
  ]
}
)");
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which must let the owner alone
  // read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(file_names(folder_.path()), std::set<std::string>{"sync_config.json"});
}

TEST_F(ConfigStoreTest, FirstReleaseLayoutBecomesOneDefaultJobWrittenBackOnce) {
  // The old layout has its settings at the top level and no pairs list. The two calendar ids are
  // carried into the new job; the old name and the unknown "theme" are not, so the job keeps the
  // default name.
  write_text(path(), R"({"outlook_calendar_id": 5, "google_calendar_id": "cal@example.com",
                         "name": "ignored", "theme": "dark"})");
  ConfigStore store = make_store();
  const std::vector<SyncPair> pairs = store.list_pairs();

  SyncPair expected;
  expected.outlook_calendar_id = 5;
  expected.google_calendar_id = "cal@example.com";
  EXPECT_THAT(pairs, ElementsAre(expected));
  EXPECT_EQ(calls_.renames, 1);
  EXPECT_EQ(json::parse(read_text(path())),
            json({{"version", 2}, {"pairs", json::array({sync_pair_to_json(expected)})}}));

  // The migrated document is now on disk in the current layout, so further reads find nothing to
  // change and the count stays at one.
  store.list_pairs();
  store.get_pair("default");
  EXPECT_EQ(calls_.renames, 1);
}

TEST_F(ConfigStoreTest, ReadWritesBackOnlyWhenMigrationChangesTheDocument) {
  const std::string normal = sync_pair_to_json(SyncPair{}).dump();
  struct Case {
    std::string text;
    int writes;
  };
  // The comparison is by value: version 2.0 equals 2, and members in another order, or an extra
  // "x" inside a job, cause no write. A write follows when normalising changes something, such as
  // an account id in capitals, missing members, a null job or an unknown top-level member like
  // "stale".
  const Case cases[] = {
      {"{}", 1},
      {R"({"version": 1, "days_back": 3})", 1},
      {R"({"version": 2, "pairs": []})", 0},
      {R"({"pairs": [], "version": 2.0})", 0},
      {R"({"version": 2, "pairs": [)" + normal + "]}", 0},
      {R"({"version": 2, "pairs": [{"enabled": false, "id": "default", "name": "Default sync",
          "outlook_calendar_id": null, "google_calendar_id": null, "google_account_id": null,
          "days_back": 7, "days_ahead": 30, "sync_interval": 15, "include_recurring": true,
          "delete_removed": true, "copy_attendees": false, "last_sync": null, "x": 1}]})",
       0},
      {R"({"version": 2, "pairs": [{"google_account_id": "A@B.C"}]})", 1},
      {R"({"version": 2, "pairs": [null]})", 1},
      {R"({"version": 2, "pairs": [], "stale": true})", 1},
  };
  for (const Case& c : cases) {
    write_text(path(), c.text);
    calls_.renames = 0;
    ConfigStore store = make_store();
    // Two reads in a row, so an expected count of 1 also proves that the second one does not write
    // again.
    store.load();
    store.list_pairs();
    EXPECT_EQ(calls_.renames, c.writes) << c.text;
  }
}

TEST_F(ConfigStoreTest, BrokenFileFailsEveryOperationAndStaysUntouched) {
  // Covers text that is not complete JSON, JSON of the wrong shape, a version newer than 2, and a
  // byte that is not valid UTF-8. Treating one of these as an empty list would let the next change
  // overwrite jobs that could still be repaired by hand.
  const std::string texts[] = {
      "{\"version\": 2, \"pairs\": [",
      "",
      "[{\"id\": \"a\"}]",
      "\"text\"",
      "{\"version\": 2, \"pairs\": [5]}",
      "{\"version\": 2, \"pairs\": {\"a\": {}}}",
      "{\"version\": 3, \"pairs\": []}",
      "{\"version\": 2, \"pairs\": [{\"name\": \"\xff\"}]}",
  };
  // Reads fail as this machine's failure, changes as a conflict with the file; both with the
  // sentence, which the interface shows.
  struct Operation {
    std::function<void(ConfigStore&)> run;
    int status;
  };
  const Operation operations[] = {
      {[](ConfigStore& s) { s.load(); }, 500},
      {[](ConfigStore& s) { s.list_pairs(); }, 500},
      {[](ConfigStore& s) { s.get_pair("default"); }, 500},
      {[](ConfigStore& s) { s.check_changeable(); }, 409},
      {[](ConfigStore& s) { s.upsert_pair(SyncPair{}); }, 409},
      {[](ConfigStore& s) { s.delete_pair("default"); }, 409},
      {[](ConfigStore& s) { s.protect_account_syncs("a@b.c"); }, 409},
      {[](ConfigStore& s) { s.mark_synced("default"); }, 409},
  };
  for (const std::string& text : texts) {
    write_text(path(), text);
    ConfigStore store = make_store();
    // The same store runs the whole list, so a failed operation must not leave behind a state that
    // lets a later one succeed.
    for (const Operation& operation : operations) {
      try {
        operation.run(store);
        ADD_FAILURE() << "no error for " << text;
      } catch (const AppError& error) {
        EXPECT_FALSE(error.is_unexpected()) << text;
        EXPECT_EQ(error.http_status(), operation.status) << text;
        EXPECT_THAT(error.what(), StartsWith("The sync configuration file " + path().string() +
                                             " cannot be used. "));
      }
    }
    // Checked after the changing operations too: the refusal has to come before a new file is put
    // in place.
    EXPECT_EQ(read_text(path()), text);
    EXPECT_EQ(calls_.renames, 0);
  }
}

TEST_F(ConfigStoreTest, ABrokenFileIsNamedWithWhatIsWrongWithIt) {
  // Text of nothing but white space counts as empty. The broken-off text is 25 bytes long, ending
  // with the opening bracket. In the next case positions count from one: the digit 2 is byte 13,
  // the first comma byte 14, and the second comma, where parsing fails, byte 15.
  const std::pair<std::string, std::string> cases[] = {
      {"", "It is empty."},
      {" \n", "It is empty."},
      {"{\"version\": 2, \"pairs\": [", "It breaks off after 25 bytes, before its JSON is complete."},
      {"{\"version\": 2,, \"pairs\": []}", "It is not valid JSON: the error is at byte 15."},
      {"[]", "Its top level is not a JSON object."},
      {"\"x\"", "Its top level is not a JSON object."},
  };
  for (const auto& [text, problem] : cases) {
    write_text(path(), text);
    try {
      make_store().list_pairs();
      ADD_FAILURE() << "no error for " << text;
    } catch (const AppError& error) {
      EXPECT_EQ(error.what(), "The sync configuration file " + path().string() +
                                  " cannot be used. " + problem)
          << text;
    }
  }
}

// A hand edit that gives a member kept as given another type spoils only its own job: the file
// keeps the value through every write, and the job says what is wrong with it.
TEST_F(ConfigStoreTest, AMemberOfTheWrongTypeStaysVerbatimAndMakesOnlyItsJobUnusable) {
  struct Case {
    const char* member;
    const char* value;
    const char* problem;
  };
  // 18446744073709551615 is 2 to the power 64 minus 1, a whole number but beyond the signed 64-bit
  // maximum of 9223372036854775807, so it is refused like text or a fraction. The problem sentence
  // quotes the offending value as compact JSON.
  const Case cases[] = {
      {"outlook_calendar_id", R"("5")",
       R"(outlook_calendar_id in sync_config.json must be a whole number or null, not "5".)"},
      {"outlook_calendar_id", "1.5", "must be a whole number or null, not 1.5."},
      {"outlook_calendar_id", "18446744073709551615", "must be a whole number or null"},
      {"google_calendar_id", R"({"id": "a-cal"})",
       R"(google_calendar_id in sync_config.json must be text or null, not {"id":"a-cal"}.)"},
      {"last_sync", "false", "last_sync in sync_config.json must be text or null, not false."},
  };
  for (const Case& c : cases) {
    const std::string bad = std::string(R"({"id": "bad", ")") + c.member + "\": " + c.value + "}";
    write_text(path(), R"({"version": 2, "pairs": [)" + sync_pair_to_json(SyncPair{}).dump() +
                           ", " + bad + "]}");
    ConfigStore store = make_store();
    const std::vector<SyncPair> pairs = store.list_pairs();  // normalises the bad job: one write
    ASSERT_EQ(pairs.size(), 2u) << bad;
    // The healthy job next to the bad one must stay usable: one wrong member does not make the
    // whole file broken, unlike the cases in the tests above.
    EXPECT_FALSE(sync_pair_problem(pairs[0])) << bad;
    const std::optional<std::string> problem = sync_pair_problem(pairs[1]);
    ASSERT_TRUE(problem) << bad;
    EXPECT_THAT(*problem, StartsWith("Sync pair bad cannot be used until it is corrected: its "));
    EXPECT_THAT(*problem, HasSubstr(c.problem));
    // The unusable value is kept apart in unreadable_members, and the pair's JSON form shows null
    // in its place. The file itself keeps the original value, as the check after the next two
    // writes shows.
    EXPECT_EQ(sync_pair_to_json(pairs[1]).at(c.member), nullptr) << bad;

    // Stamping one job and adding another each rewrite the whole list, including the bad job, so a
    // value lost on the way from file to pair and back would show up below.
    store.mark_synced("default");
    SyncPair added;
    added.id = "added";
    store.upsert_pair(added);
    EXPECT_EQ(json::parse(read_text(path()))["pairs"][1][c.member], json::parse(c.value)) << bad;
    EXPECT_EQ(store.get_pair("bad"), pairs[1]);
  }

  // A stamp replaces an unreadable last_sync; another unreadable member stays as it was.
  write_text(path(), R"({"version": 2, "pairs": [{"id": "bad", "outlook_calendar_id": "5",
                                                   "last_sync": 0}]})");
  ConfigStore store = make_store();
  // The stamp gives last_sync a valid value, so its entry leaves unreadable_members. The text "5"
  // for the calendar id has no such replacement and stays there, and the job read back must equal
  // the one returned.
  const SyncPair marked = *store.mark_synced("bad");
  EXPECT_TRUE(marked.last_sync);
  EXPECT_EQ(marked.unreadable_members, json({{"outlook_calendar_id", "5"}}));
  EXPECT_EQ(store.get_pair("bad"), marked);
}

TEST(SyncPairProblem, NamesAWindowOutsideZeroToTenYears) {
  struct Case {
    std::int64_t days_back;
    std::int64_t days_ahead;
    const char* problem;  // nullptr: the job can be used
  };
  // Both ends are allowed: 0 and 3650, which is ten times 365. Normalising lets numbers outside
  // this range through, so this check is where they are reported.
  const Case cases[] = {
      {0, 0, nullptr},
      {3650, 3650, nullptr},
      {-1, 30, "its days_back must be between 0 and 3650 days (ten years), not -1."},
      {7, 3651, "its days_ahead must be between 0 and 3650 days (ten years), not 3651."},
      {2000000000, 30,
       "its days_back must be between 0 and 3650 days (ten years), not 2000000000."},
  };
  for (const Case& c : cases) {
    SyncPair pair;
    pair.id = "p";
    pair.days_back = c.days_back;
    pair.days_ahead = c.days_ahead;
    const std::optional<std::string> problem = sync_pair_problem(pair);
    if (!c.problem) {
      EXPECT_FALSE(problem) << *problem;
      continue;
    }
    EXPECT_EQ(problem,
              std::string("Sync pair p cannot be used until it is corrected: ") + c.problem);
  }
}

// The store keeps what it read while the file keeps its modification time and size; any edit
// behind its back that changes either is read, and so is one made within the same clock tick as
// the file's last write, whatever it changes.
TEST_F(ConfigStoreTest, AnEditBehindTheStoresBackIsReadOnTheNextOperation) {
  using FileTime = std::filesystem::file_time_type;
  // Builds text that is already normal, so reading it causes no write back. A write by the store
  // would change the modification time and size on which the cases depend.
  const auto document = [](const std::string& name) {
    SyncPair pair;
    pair.name = name;
    return json({{"version", 2}, {"pairs", json::array({sync_pair_to_json(pair)})}}).dump();
  };
  const auto name_read = [](ConfigStore& store) { return store.list_pairs().at(0).name; };
  // An hour in the past is well clear of the current clock tick, so the store may keep what it
  // reads. With a time of just now it would read again each time and the "Hidden" case would fail.
  const FileTime settled = FileTime::clock::now() - std::chrono::hours(1);
  struct Case {
    const char* edited_name;
    std::optional<FileTime> edited_time;  // nothing: as the editor leaves it
    const char* name_read;
  };
  // The order matters, because each case is compared with what the one before it left. "Edited" is
  // one letter longer than "First" at the same time, so the size gives it away. "Change" has as
  // many letters as "Edited" but is a second later. "Hidden" matches "Change" in both, so the
  // store goes on answering "Change".
  const Case cases[] = {
      {"Edited", settled, "Edited"},                                // another size, same time
      {"Change", settled + std::chrono::seconds(1), "Change"},      // same size, another time
      {"Hidden", settled + std::chrono::seconds(1), "Change"},      // both the same: the kept one
  };
  write_text(path(), document("First"));
  std::filesystem::last_write_time(path(), settled);
  ConfigStore store = make_store();
  EXPECT_EQ(name_read(store), "First");
  for (const Case& c : cases) {
    write_text(path(), document(c.edited_name));
    // Has to come after the write, which sets the modification time to the present.
    if (c.edited_time) std::filesystem::last_write_time(path(), *c.edited_time);
    EXPECT_EQ(name_read(store), c.name_read) << c.edited_name;
  }

  // Written just now: not kept, so an edit of the same size in the same tick is still read.
  write_text(path(), document("Fresh"));
  const FileTime written = std::filesystem::last_write_time(path());
  EXPECT_EQ(name_read(store), "Fresh");
  write_text(path(), document("Quick"));
  // Puts the earlier time back. With "Fresh" and "Quick" equally long, time and size now both
  // match the previous read, and the edit is seen just because that read was too close to the
  // write to be kept.
  std::filesystem::last_write_time(path(), written);
  EXPECT_EQ(name_read(store), "Quick");
}

// A write through the store replaces what it kept; a failed one leaves the file's document.
TEST_F(ConfigStoreTest, ReadsAfterAWriteShowTheFileAsWritten) {
  ConfigStore store = make_store();
  SyncPair pair;
  pair.id = "pair_a";
  store.upsert_pair(pair);
  EXPECT_EQ(store.list_pairs().size(), 1u);
  store.save(SyncConfig{});
  EXPECT_TRUE(store.list_pairs().empty());
  // The upsert fails at its last step, after the new list has been prepared. The following read
  // must not show pair_a: what the store keeps may change only once the rename has succeeded.
  calls_.failing = FaultyFileCalls::Step::rename;
  EXPECT_THROW(store.upsert_pair(pair), AppError);
  EXPECT_TRUE(store.list_pairs().empty());
  // A second store has nothing kept and reads from disk, so equality shows that the first store's
  // view matches the file.
  EXPECT_EQ(store.load(), ConfigStore(path()).load());
}

TEST_F(ConfigStoreTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  ConfigStore store = make_store();
  SyncPair first;
  first.id = "pair_first";
  store.upsert_pair(first);
  const std::string before = read_text(path());

  using Step = FaultyFileCalls::Step;
  for (Step step : {Step::create, Step::write, Step::sync, Step::close, Step::rename}) {
    // Clears the half-written flag and the counter from the previous step; the store sees the new
    // state because the object's address is unchanged.
    calls_ = FaultyFileCalls();
    calls_.failing = step;
    SyncPair second;
    second.id = "pair_second";
    EXPECT_THROW(store.upsert_pair(second), AppError);
    EXPECT_EQ(read_text(path()), before);
    // Whichever step fails, the temporary file must be gone afterwards, including the one that
    // holds half the text. For a failed rename it is complete, yet still has to be removed.
    EXPECT_EQ(file_names(folder_.path()), std::set<std::string>{"sync_config.json"});
  }

  calls_ = FaultyFileCalls();
  SyncPair not_utf8;
  // A lone 0xff byte is not valid UTF-8, so the pair cannot be written as JSON. The error has to
  // reach the caller as an AppError, with the old file unchanged and no rename made.
  not_utf8.name = "\xff";
  EXPECT_THROW(store.upsert_pair(not_utf8), AppError);
  EXPECT_EQ(read_text(path()), before);
  EXPECT_EQ(calls_.renames, 0);
}

TEST_F(ConfigStoreTest, UpsertReplacesInPlaceAndCarriesTheStoredRunStateOver) {
  ConfigStore store = make_store();
  for (const char* id : {"pair_a", "pair_b", "pair_c"}) {
    SyncPair pair;
    pair.id = id;
    pair.google_account_id = "ann@example.com";
    pair.last_sync = "2026-03-07 04:05 PM";
    store.upsert_pair(pair);
  }
  store.protect_account_syncs("ann@example.com");

  // Carries a false flag and no last_sync, as a form sent by a caller might. The stored job's
  // values win for both, since they record what happened to the job and are not settings to edit;
  // the empty name, a setting, is taken and normalised.
  SyncPair edited;
  edited.id = "pair_b";
  edited.name = "";
  edited.set_preserve_next_sync(false);
  const SyncPair stored = store.upsert_pair(edited);
  EXPECT_EQ(stored.name, "Calendar sync");
  EXPECT_TRUE(stored.preserve_next_sync());
  EXPECT_EQ(stored.last_sync, "2026-03-07 04:05 PM");  // a caller that leaves it out keeps it
  EXPECT_EQ(store.get_pair("pair_b"), stored);
  // A save of the job as it was read before the last run does not take the run back.
  edited.last_sync = "2026-03-07 03:50 PM";
  EXPECT_EQ(store.upsert_pair(edited).last_sync, "2026-03-07 04:05 PM");
  std::vector<std::string> ids;
  for (const SyncPair& pair : store.list_pairs()) ids.push_back(pair.id);
  // An edited job keeps its position in the list; removing and appending it would move pair_b to
  // the end.
  EXPECT_THAT(ids, ElementsAre("pair_a", "pair_b", "pair_c"));

  // A job never protected gets an explicit false; a new job keeps the flag it came with.
  SyncPair fresh;
  fresh.id = "pair_d";
  fresh.set_preserve_next_sync(true);
  EXPECT_TRUE(store.upsert_pair(fresh).preserve_next_sync());
  // The first upsert adds pair_e without the flag. The second finds a stored job and carries its
  // flag over, which reads as false when absent and is then written out.
  fresh.id = "pair_e";
  fresh.trailing_members.erase("preserve_next_sync");
  store.upsert_pair(fresh);
  const SyncPair again = store.upsert_pair(fresh);
  EXPECT_EQ(again.trailing_members, json({{"preserve_next_sync", false}}));

  SyncPair unnamed;
  unnamed.id = "";
  // An empty id cannot match a stored job, so upsert generates one and appends the job. A caller
  // has to take the id from the returned pair.
  const SyncPair generated = store.upsert_pair(unnamed);
  EXPECT_THAT(generated.id, MatchesRegex("pair_[0-9a-f]{10}"));
  EXPECT_EQ(store.list_pairs().back(), generated);

  // Nor does a save mend a stamp that a hand edit spoiled: the next run does.
  write_text(path(), R"({"version": 2, "pairs": [{"id": "pair_b", "last_sync": 5}]})");
  // The edited pair brings a valid last_sync of its own, but the stored state is carried over even
  // when unreadable, so the 5 stays until mark_synced replaces it.
  EXPECT_EQ(store.upsert_pair(edited).unreadable_members, json({{"last_sync", 5}}));
}

TEST_F(ConfigStoreTest, ProtectMatchesTheAccountIdExactly) {
  write_text(path(), R"({"version": 2, "pairs": [
      {"id": "a", "google_account_id": "ann@example.com"},
      {"id": "b", "google_account_id": "bob@example.com"},
      {"id": "c", "google_account_id": "ann@example.com", "x": 1}]})");
  ConfigStore store = make_store();
  store.protect_account_syncs("ann@example.com");
  store.protect_account_syncs("ANN@example.com");
  std::vector<bool> flags;
  for (const SyncPair& pair : store.list_pairs()) flags.push_back(pair.preserve_next_sync());
  EXPECT_THAT(flags, ElementsAre(true, false, true));
  // Compared as text, because the order counts: the flag is added after the existing "x".
  EXPECT_EQ(store.get_pair("c")->trailing_members.dump(), R"({"x":1,"preserve_next_sync":true})");
}

TEST_F(ConfigStoreTest, DeleteRemovesEveryJobWithTheIdAndAlwaysWrites) {
  write_text(path(), R"({"version": 2, "pairs": [{"id": "a"}, {"id": "b"}, {"id": "a"}]})");
  ConfigStore store = make_store();
  // Returns false because no job matched, yet the file is still written. The jobs here lack most
  // members, so the read inside this call writes once to normalise them, and the delete writes
  // again: two renames.
  EXPECT_FALSE(store.delete_pair("missing"));
  EXPECT_EQ(calls_.renames, 2);  // the normalising read, then the delete
  // Both jobs with the id "a" go in a single write, which takes the count from 2 to 3.
  EXPECT_TRUE(store.delete_pair("a"));
  EXPECT_EQ(calls_.renames, 3);
  const std::vector<SyncPair> left = store.list_pairs();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "b");
}

TEST_F(ConfigStoreTest, MarkSyncedStampsLocalTimeAndClearsProtectionOnlyWhenAsked) {
  std::chrono::system_clock::time_point now = local_instant(2026, 3, 7, 16, 5);
  // The clock captures now by reference, so assigning to it later moves the store's time.
  ConfigStore store = make_store([&now] { return now; });
  SyncPair pair;
  pair.id = "pair_a";
  pair.google_account_id = "ann@example.com";
  store.upsert_pair(pair);
  store.protect_account_syncs("ann@example.com");

  // Without the second argument the run is stamped but the protection stays, so a caller has to
  // ask explicitly for it to be cleared.
  std::optional<SyncPair> marked = store.mark_synced("pair_a");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->last_sync, "2026-03-07 04:05 PM");
  EXPECT_TRUE(marked->preserve_next_sync());

  // Half past midnight checks the twelve-hour form, where hour 0 is written as 12 AM.
  now = local_instant(2026, 3, 8, 0, 30);
  marked = store.mark_synced("pair_a", /*clear_reconnect_protection=*/true);
  EXPECT_EQ(marked->last_sync, "2026-03-08 12:30 AM");
  EXPECT_FALSE(marked->preserve_next_sync());
  EXPECT_EQ(store.get_pair("pair_a"), marked);

  const int writes = calls_.renames;
  // An unknown id gives an empty result and no write, unlike delete_pair, which writes even when
  // nothing matched.
  EXPECT_FALSE(store.mark_synced("pair_missing", true));
  EXPECT_EQ(calls_.renames, writes);
}

TEST_F(ConfigStoreTest, ConcurrentUpsertsLoseNothing) {
  ConfigStore store = make_store();
  constexpr int threads = 4;
  constexpr int jobs_per_thread = 25;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    // The threads share one store. An upsert reads the list, changes it and writes it whole, so
    // without mutual exclusion two threads could start from the same list and the later write
    // would drop the other's job. The thread number is captured by value because the loop goes on
    // changing t.
    writers.emplace_back([&store, t] {
      for (int i = 0; i < jobs_per_thread; ++i) {
        SyncPair pair;
        pair.id = "pair_" + std::to_string(t) + "_" + std::to_string(i);
        store.upsert_pair(pair);
        store.mark_synced(pair.id);
      }
    });
  }
  // The joins come before the list is read and before the store that the threads refer to goes out
  // of scope.
  for (std::thread& writer : writers) writer.join();

  const std::vector<SyncPair> pairs = store.list_pairs();
  std::set<std::string> ids;
  for (const SyncPair& pair : pairs) {
    ids.insert(pair.id);
    // A missing stamp would mean that another thread wrote back a list it had read before this job
    // was marked.
    EXPECT_TRUE(pair.last_sync) << pair.id;
  }
  EXPECT_EQ(pairs.size(), static_cast<std::size_t>(threads * jobs_per_thread));
  // 4 threads with 25 jobs make 100 pairs; comparing with the set of ids rules out a lost job
  // hidden by a duplicate of another.
  EXPECT_EQ(ids.size(), pairs.size());
}

}  // namespace
}  // namespace tavrin
