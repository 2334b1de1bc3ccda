// The New Outlook snapshot end to end: a simulated home, the simulated Mac's pgrep, a real clone
// and a real tavrin-backend --native-reader process, with refusals, failing clones and reader
// failures injected through the process runner and the file check.
#include "outlook_native.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native_reader.h"
#include "platform/self_executable.h"
#include "platform/time_zone.h"
#include "support/environment_variable.h"
#include "support/scripted_process_runner.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Drives the snapshot code through its whole course: checks on the application and store, a clone
// into a private folder, a reader process, validation of its output, and removal of the folder.
// Every program request goes through one recording runner, where a test's script may answer first
// and the simulated Mac answers the rest. Tests then compare the error text, the recorded requests
// and what remains in the temporary folder. Clock and file check are injected too, so list ageing
// and refused access need neither waiting nor real permissions.
constexpr const char* kPrivacy =
    "macOS blocked access to Outlook's local data. In System Settings > Privacy & Security > Files & Folders > "
    "Mirolet, enable Data shared by Microsoft Word and affiliated apps, then restart Tavrin. Google events are "
    "preserved.";
// Expected when the reader exits with an error code and gives no usable message; kInvalid is for
// exit code 0 with a document that does not pass validation.
constexpr const char* kReaderFailed =
    "The native Outlook reader failed. Open Outlook, wait for calendars to sync, and try again.";
constexpr const char* kInvalid = "Invalid native calendar snapshot; sync stopped.";
constexpr const char* kMissingCalendar =
    "The selected account/calendar is missing from New Outlook. Google events are preserved. Re-select its "
    "current calendar in this job.";

// The reader must be exactly the built backend, while the clone is known by file name alone, so
// the folder cp is run from does not matter.
bool is_reader(const ProcessRequest& request) { return request.program == TAVRIN_BACKEND_EXE; }
bool is_clone(const ProcessRequest& request) { return fs::path(request.program).filename() == "cp"; }

// Cutting to microseconds lets a time survive being written as ISO text and parsed again, which
// the first test checks by equality.
Instant now_instant() { return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// A simulated Mac with the backend's view of it: the platform seams point at the simulated home,
// and a test may answer any program itself through `script`.
struct SimulatedMac {
  // Members are built before this body runs, so `outlook` already holds the path of a link that is
  // created only here. Nothing may take a snapshot during member construction.
  explicit SimulatedMac(const std::vector<std::string>& options = {"--client", "new"}) : home(options) {
    // The temporary folder is reached through a link, so the parent must resolve it.
    fs::create_directories(temp / "real-tmp");
    fs::create_directory_symlink(temp / "real-tmp", temp_root);
  }

  // An empty result from the script means "not mine" and passes the request on to the simulated
  // Mac. A test can thus replace the reader alone and keep pgrep and the clone as they are.
  ProcessResult answer(const ProcessRequest& request) {
    if (script) {
      if (auto scripted = script(request)) return *scripted;
    }
    return mac.run(request);
  }

  // Keeps the order of the recording, so size() counts the runs of a program and back() is the
  // latest one.
  std::vector<ProcessRequest> requests_for(const std::function<bool(const ProcessRequest&)>& which) const {
    std::vector<ProcessRequest> found;
    for (const ProcessRequest& request : runner.requests()) {
      if (which(request)) found.push_back(request);
    }
    return found;
  }

  // Lists whatever lies under the temporary root, not just folders with the expected prefix, so an
  // empty result shows that nothing at all was left behind.
  std::vector<fs::path> snapshot_folders() const {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(temp_root)) folders.push_back(entry.path());
    return folders;
  }

  // Name and account are both needed, because both simulated accounts have a calendar called
  // "Calendar". The lookup goes through list_calendars(), so it can start a reader of its own and
  // add to the recorded requests.
  NativeCalendar calendar_named(const std::string& name, const std::string& account) {
    for (const NativeCalendar& calendar : outlook.list_calendars()) {
      if (calendar.name == name && calendar.account == account) return calendar;
    }
    throw std::runtime_error("no calendar " + name);
  }

  test::SimHome home;
  test::TempDir temp;
  fs::path temp_root = temp / "tmp";
  test::SimulatedMacRunner mac{home};
  std::function<std::optional<ProcessResult>(const ProcessRequest&)> script;
  // The lambdas here and in `outlook` keep `this`, so the struct must stay where it was built.
  // They also need the members above them, which makes the order of declaration matter.
  test::ScriptedProcessRunner runner{[this](const ProcessRequest& request) { return answer(request); }};
  // Stands still until a test moves it, so the age of the calendar list is exact to the
  // millisecond.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  // Read at the moment of each check, so a test may change it after construction.
  bool readable = true;
  OutlookNative outlook{NativePlatform{&runner, home.path(), TAVRIN_BACKEND_EXE, temp_root,
                                       [this] { return now; },
                                       [this](const fs::path&) { return readable; }}};
};

// Runs the operation and returns the text of its AppError, after checking that it carries status
// 503. Any other exception type passes through and fails the test.
template <typename Operation>
std::string failure_of(Operation&& operation) {
  try {
    operation();
  } catch (const AppError& error) {
    EXPECT_EQ(error.http_status(), 503);
    return error.what();
  }
  // FAIL() would return without a value and cannot be used in a function that returns text. This
  // records the failure and lets the caller's comparison go on with an empty string.
  ADD_FAILURE() << "no failure";
  return {};
}

// Reads the same home twice and expects the same events with the same ids and modification values,
// then checks the exact command line and environment of the last reader.
TEST(NativeSnapshot, ReadsTheSimulatedHomeWithStableIdentities) {
  SimulatedMac mac;
  const std::vector<NativeCalendar> calendars = mac.outlook.list_calendars();
  std::vector<std::string> names;
  for (const NativeCalendar& calendar : calendars) names.push_back(calendar.name + " " + calendar.account);
  EXPECT_THAT(names, ElementsAre("Calendar ana.lee@contoso.example", "Team Planning ana.lee@contoso.example",
                                 "Calendar ana.lee@fabrikam.example"));
  for (const NativeCalendar& calendar : calendars) {
    EXPECT_LT(calendar.id, 0);
    EXPECT_GT(calendar.event_count, 0);
    EXPECT_EQ(calendar.error, std::nullopt);
  }

  const NativeCalendar work = calendars[0];
  const Instant start = now_instant() - std::chrono::days(1);
  const Instant end = now_instant() + std::chrono::days(7);
  const NativeSelection first = mac.outlook.get_snapshot(work.id, start, end);
  EXPECT_EQ(first.calendar.id, work.id);
  EXPECT_TRUE(first.complete);
  EXPECT_FALSE(first.allow_absence_deletes);
  ASSERT_GT(first.events.size(), 5u);
  std::set<std::pair<std::string, std::string>> identities;
  for (const OutlookEvent& event : first.events) {
    EXPECT_EQ(event.calendar_id, work.id);
    EXPECT_THAT(event.id_text(), StartsWith("hx:"));
    identities.emplace(event.id_text(), *event.modified);
  }
  EXPECT_EQ(identities.size(), first.events.size()) << "ids must be unique";

  const NativeSelection second = mac.outlook.get_snapshot(work.id, start, end);
  std::set<std::pair<std::string, std::string>> again;
  for (const OutlookEvent& event : second.events) again.emplace(event.id_text(), *event.modified);
  // Comparing sets leaves the order of the events open; only the pairs of id and modification
  // value must agree.
  EXPECT_EQ(again, identities);

  // The reader got the clone, the application, the zone and the window, and the folder twice:
  // as given and, in the guard variable, with links resolved.
  const ProcessRequest reader = mac.requests_for(is_reader).back();
  // An assertion that stops the test, since indexes up to 10 are read below. The count is the mode
  // flag plus five options with a value each: 1 + 5 * 2 = 11.
  ASSERT_EQ(reader.arguments.size(), 11u);
  EXPECT_EQ(reader.arguments[0], "--native-reader");
  EXPECT_EQ(reader.arguments[1], "--snapshot");
  const fs::path folder = reader.arguments[2];
  EXPECT_EQ(folder.parent_path(), mac.temp_root);
  EXPECT_THAT(folder.filename().string(), StartsWith("tavrin-native-"));
  EXPECT_THAT(std::vector<std::string>(reader.arguments.begin() + 3, reader.arguments.begin() + 8),
              ElementsAre("--app", mac.home.app().string(), "--timezone", local_iana_timezone(), "--start"));
  // The parsed times are compared rather than the text, so the reader's arguments may use any ISO
  // form that names the same instant.
  EXPECT_EQ(parse_iso_instant(reader.arguments[8]), start);
  EXPECT_EQ(reader.arguments[9], "--end");
  EXPECT_EQ(parse_iso_instant(reader.arguments[10]), end);
  EXPECT_THAT(reader.environment, Contains(std::pair<std::string, std::string>(
                                      "DYLD_FRAMEWORK_PATH", mac.home.frameworks().string())));
  // The folder passed as tmp/tavrin-native-X must appear here as real-tmp/tavrin-native-X, because
  // tmp is the link made by the fixture.
  EXPECT_THAT(reader.environment,
              Contains(std::pair<std::string, std::string>(
                  NATIVE_SNAPSHOT_VARIABLE, (mac.temp / "real-tmp" / folder.filename()).string())));
  EXPECT_EQ(reader.time_limit, 60s);
  EXPECT_TRUE(mac.snapshot_folders().empty());
}

TEST(NativeSnapshot, ChecksBeforeTheLockMakeNoSnapshotFolder) {
  struct Case {
    std::vector<std::string> options;
    bool remove_store;
    const char* expected;
  };
  const Case cases[] = {
      {{"--client", "new", "--not-installed"}, false, "Microsoft Outlook is not installed."},
      {{"--client", "new", "--not-running"}, false,
       "Open New Outlook and let your calendars sync before running Tavrin."},
      {{"--client", "new"}, true,
       "New Outlook local calendar data is unavailable. Open Outlook and let it finish syncing."},
  };
  for (const Case& c : cases) {
    SimulatedMac mac(c.options);
    // The simulated home comes with a store, so the case without one has to delete it after
    // construction.
    if (c.remove_store) fs::remove(mac.home.store());
    EXPECT_EQ(failure_of([&] { mac.outlook.snapshot(); }), c.expected);
    EXPECT_TRUE(mac.snapshot_folders().empty()) << c.expected;
    EXPECT_TRUE(mac.requests_for(is_clone).empty());
    EXPECT_TRUE(mac.requests_for(is_reader).empty());
  }
}

TEST(NativeSnapshot, RefusedOrFailedCloneStopsTheReadAndRemovesTheFolder) {
  struct Case {
    bool readable;
    std::optional<ProcessResult> clone;  // nothing: the clone times out
    std::string expected;
  };
  // Either permission wording leads to the privacy text, whatever its letter case. Other cp errors
  // are quoted after a fixed prefix with outer white space removed: the two leading spaces and the
  // final newline of the fourth case are gone from its expected text.
  const Case cases[] = {
      {false, ProcessResult{}, kPrivacy},
      {true, ProcessResult{1, "", "cp: HxStore.hxd: Operation not permitted\n"}, kPrivacy},
      {true, ProcessResult{1, "", "cp: cannot open 'HxStore.hxd' for reading: PERMISSION DENIED\n"}, kPrivacy},
      {true, ProcessResult{1, "", "  cp: error writing 'HxStore.hxd': No space left on device\n"},
       "Could not snapshot Outlook's local store: cp: error writing 'HxStore.hxd': No space left on device"},
      {true, std::nullopt, "Could not snapshot Outlook's local store: cp did not finish within 15 seconds."},
  };
  for (const Case& c : cases) {
    SimulatedMac mac;
    mac.readable = c.readable;
    mac.script = [&](const ProcessRequest& request) -> std::optional<ProcessResult> {
      // Other programs, such as the check for a running Outlook, must still succeed or the code
      // would stop before it reaches the clone.
      if (!is_clone(request)) return std::nullopt;
      // The clone goes into a fresh private folder of its own.
      const fs::path target = request.arguments.back();
      EXPECT_THAT(target.parent_path().filename().string(), StartsWith("tavrin-native-"));
      struct stat status {};
      EXPECT_EQ(::stat(target.parent_path().c_str(), &status), 0);
      // The mask drops the file type bits and leaves the permissions. The folder must already be
      // closed to other users when cp starts, because a copy of the calendar store is about to
      // land in it.
      EXPECT_EQ(status.st_mode & 0777, 0700u);
      EXPECT_EQ(request.time_limit, 15s);
      if (!c.clone) throw AppError("cp did not finish within 15 seconds.");
      return c.clone;
    };
    EXPECT_EQ(failure_of([&] { mac.outlook.snapshot(); }), c.expected);
    // With the file check refusing, cp must not even be started, so the empty result in the first
    // case is never used.
    EXPECT_EQ(mac.requests_for(is_clone).size(), c.readable ? 1u : 0u);
    EXPECT_TRUE(mac.requests_for(is_reader).empty());
    EXPECT_TRUE(mac.snapshot_folders().empty()) << c.expected;
  }
}

// The smallest document these tests expect to be accepted. The failure cases each alter one member
// of it, so a refusal can only come from that member.
Json valid_document() {
  return {{"schema", 1},
          {"migrated", false},
          {"calendars", Json::array()},
          {"events", Json::array()},
          {"generation", 3},
          {"captured_at", "2026-03-10T00:00:00+00:00"}};
}

// Works on its own copy, so no case sees another's change. A discarded value asks for the member
// to be removed, which null could not express because null is itself a value a member can hold.
Json changed(Json document, const std::string& member, const Json& value) {
  if (value.is_discarded()) {
    document.erase(member);
  } else {
    document[member] = value;
  }
  return document;
}

TEST(NativeSnapshot, ReaderFailuresReachTheCallerAndTheFolderIsRemoved) {
  const Json absent = Json(Json::value_t::discarded);
  struct Case {
    std::optional<ProcessResult> reader;  // nothing: the reader times out
    std::string expected;
  };
  // A non-zero exit looks for an error text in the output and falls back to the general message
  // when there is none or it is empty. Exit code 0 leads to validation, which is strict about
  // types: schema "1" and migrated 0 are refused although they resemble 1 and false. A time-out
  // keeps the runner's own text.
  const Case cases[] = {
      {ProcessResult{1, "", ""}, kReaderFailed},
      {ProcessResult{1, "Segmentation fault\n", ""}, kReaderFailed},
      {ProcessResult{1, R"({"error": ""})", ""}, kReaderFailed},
      {ProcessResult{1, R"({"error": "Outlook snapshot is incomplete; sync stopped."})", ""},
       "Outlook snapshot is incomplete; sync stopped."},
      {ProcessResult{0, "", ""}, kInvalid},
      {ProcessResult{0, changed(valid_document(), "schema", 2).dump(), ""}, kInvalid},
      {ProcessResult{0, changed(valid_document(), "schema", "1").dump(), ""}, kInvalid},
      {ProcessResult{0, changed(valid_document(), "migrated", true).dump(), ""}, kInvalid},
      {ProcessResult{0, changed(valid_document(), "migrated", absent).dump(), ""}, kInvalid},
      {ProcessResult{0, changed(valid_document(), "migrated", 0).dump(), ""}, kInvalid},
      {ProcessResult{0, changed(valid_document(), "calendars", absent).dump(), ""}, kInvalid},
      {std::nullopt, "reader did not finish within 60 seconds."},
  };
  for (const Case& c : cases) {
    SimulatedMac mac;
    mac.script = [&](const ProcessRequest& request) -> std::optional<ProcessResult> {
      if (!is_reader(request)) return std::nullopt;
      if (!c.reader) throw AppError("reader did not finish within 60 seconds.");
      return c.reader;
    };
    EXPECT_EQ(failure_of([&] { mac.outlook.snapshot(); }), c.expected);
    EXPECT_TRUE(mac.snapshot_folders().empty()) << c.expected;
  }

  // A real reader's own failure document.
  SimulatedMac mac;
  // The 5 set here returns as "code 5" in the message, so the text has travelled from the
  // framework through a real reader process to the caller.
  mac.home.set_framework_settings({{"initializer_result", 5}});
  EXPECT_EQ(failure_of([&] { mac.outlook.snapshot(); }),
            "Outlook snapshot is incompatible or unavailable (code 5). No migration was attempted; Google events "
            "are preserved.");
  EXPECT_TRUE(mac.snapshot_folders().empty());

  // A valid document passes unchanged.
  mac.home.set_framework_settings({{"initializer_result", 0}});
  mac.script = [&](const ProcessRequest& request) -> std::optional<ProcessResult> {
    if (is_reader(request)) return ProcessResult{0, valid_document().dump(), ""};
    return std::nullopt;
  };
  const NativeSnapshot snapshot = mac.outlook.snapshot();
  EXPECT_EQ(snapshot.generation, 3);
  EXPECT_EQ(snapshot.captured_at, "2026-03-10T00:00:00+00:00");
}

TEST(NativeSnapshot, GetSnapshotFailsForACalendarThatCannotSyncNow) {
  const Instant start = now_instant() - std::chrono::days(1);
  const Instant end = now_instant() + std::chrono::days(7);

  SimulatedMac missing;
  // Native ids are negative, so -1 has the right sign and still belongs to no calendar in the
  // simulated home.
  EXPECT_EQ(failure_of([&] { missing.outlook.get_snapshot(-1, start, end); }), kMissingCalendar);

  // Two calendars with one id select neither.
  SimulatedMac twice;
  Json store = twice.home.read_store();
  Json copy = store["calendars"][0];
  // Only object_id differs, and the copy still ends up with the same calendar id as the original.
  // The lookup must then refuse instead of picking the first match.
  copy["object_id"] = "cal-work-copy";
  store["calendars"].push_back(copy);
  twice.home.write_store(store);
  const std::int64_t shared = twice.calendar_named("Calendar", "ana.lee@contoso.example").id;
  EXPECT_EQ(failure_of([&] { twice.outlook.get_snapshot(shared, start, end); }), kMissingCalendar);

  // An account error leaves the calendar listed; only selecting it fails.
  SimulatedMac erroneous;
  store = erroneous.home.read_store();
  store["accounts"][0]["errors"] = {"The account's password has expired."};
  erroneous.home.write_store(store);
  const NativeCalendar work = erroneous.calendar_named("Calendar", "ana.lee@contoso.example");
  const std::string incomplete =
      "Outlook reports an incomplete sync or account error for ana.lee@contoso.example. Open Outlook and "
      "resolve it before syncing.";
  EXPECT_EQ(work.error, incomplete);
  EXPECT_EQ(failure_of([&] { erroneous.outlook.get_snapshot(work.id, start, end); }), incomplete);
  // The error belongs to one account, so a calendar of the other account must still sync over the
  // same window.
  const NativeCalendar home = erroneous.calendar_named("Calendar", "ana.lee@fabrikam.example");
  EXPECT_NO_THROW(erroneous.outlook.get_snapshot(home.id, start, end));

  // A window that starts one day before the cached range.
  SimulatedMac uncached;
  const NativeCalendar team = uncached.calendar_named("Team Planning", "ana.lee@contoso.example");
  const Instant cache_start = *parse_iso_instant(team.cache_start);
  EXPECT_EQ(failure_of([&] { uncached.outlook.get_snapshot(team.id, cache_start - std::chrono::days(1), end); }),
            "Outlook has not downloaded the full requested range. Available cache: " + team.cache_start + " to " +
                team.cache_end + ". Google events are preserved.");
  // A window that begins exactly at the start of the cache is accepted, so the lower bound is
  // inclusive.
  EXPECT_NO_THROW(uncached.outlook.get_snapshot(team.id, cache_start, end));
}

// Follows the clock through three reader runs: one at 0 s, a failed one at 15 s and a successful
// one at the same moment. At 14.999 s and again at 29 s the kept list answers without a run.
TEST(NativeSnapshot, CalendarListIsReusedForFifteenSeconds) {
  SimulatedMac mac;
  const std::vector<NativeCalendar> first = mac.outlook.list_calendars();
  mac.now += 14999ms;
  EXPECT_EQ(mac.outlook.list_calendars(), first);
  EXPECT_EQ(mac.requests_for(is_reader).size(), 1u);

  // A failed read is not kept: the old list stays until a read succeeds.
  mac.now += 1ms;
  mac.script = [](const ProcessRequest& request) -> std::optional<ProcessResult> {
    if (is_reader(request)) return ProcessResult{1, "", ""};
    return std::nullopt;
  };
  EXPECT_EQ(failure_of([&] { mac.outlook.list_calendars(); }), kReaderFailed);
  mac.script = nullptr;
  // The clock has not moved since the failure, so this must start a third run. Had the failed read
  // renewed the list's age, the count below would stay at 2.
  EXPECT_EQ(mac.outlook.list_calendars(), first);
  EXPECT_EQ(mac.requests_for(is_reader).size(), 3u);
  // Fourteen seconds count from the successful read at 15 s. Measured from the first read the list
  // would be 29 s old and would be read again.
  mac.now += 14s;
  mac.outlook.list_calendars();
  EXPECT_EQ(mac.requests_for(is_reader).size(), 3u);
}

TEST(NativeSnapshot, OneReaderAtATimeInTheWholeBackend) {
  SimulatedMac mac;
  // A second OutlookNative over the same home must wait for the first one's read as well.
  OutlookNative other(NativePlatform{&mac.runner, mac.home.path(), TAVRIN_BACKEND_EXE, mac.temp_root,
                                     [] { return std::chrono::steady_clock::now(); },
                                     [](const fs::path&) { return true; }});
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int finished = 0;
  // Both threads may enter here, so `mutex` guards the three counters. `running` is raised on
  // entry and lowered only after the real reader has ended, and `most` keeps its highest value.
  mac.script = [&](const ProcessRequest& request) -> std::optional<ProcessResult> {
    if (!is_reader(request)) return std::nullopt;
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    // The one folder is that of the reader now running. A second would mean the other object had
    // made its clone before its turn.
    EXPECT_EQ(mac.snapshot_folders().size(), 1u) << "one clone at a time";
    changed.notify_all();
    // Give a reader that wrongly runs beside this one the time to show up.
    changed.wait_for(lock, 200ms, [&] { return running > 1; });
    // Waiting above releases the mutex for a while, and it must be free during the real run too,
    // or a second reader would be held back by the test itself and never be counted.
    lock.unlock();
    // Calls the simulated Mac directly, because going through answer() would enter this script
    // again without end.
    ProcessResult result = mac.mac.run(request);
    lock.lock();
    --running;
    ++finished;
    return result;
  };
  std::thread first([&] { mac.outlook.snapshot(); });
  std::thread second([&] { other.snapshot(); });
  // Once both threads are joined, the counters can be read without the mutex.
  first.join();
  second.join();
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(mac.snapshot_folders().empty());
}

TEST(NativeSnapshot, RealPlatformLooksWhereTheBackendLives) {
  test::TempDir home;
  // HOME must point at the empty folder before the platform is built, since the platform's home is
  // expected to come from it.
  test::ScopedEnvironmentVariable home_variable("HOME", home.path().string());
  PosixProcessRunner runner;
  const NativePlatform platform = real_native_platform(runner);
  EXPECT_EQ(platform.runner, &runner);
  EXPECT_EQ(platform.home, home.path());
  EXPECT_EQ(platform.reader_executable, current_executable_path());
  EXPECT_EQ(platform.temp_root, fs::temp_directory_path());
  // The running test program is a file that surely exists, which makes it a dependable example of
  // a readable one.
  EXPECT_TRUE(platform.can_open_for_reading(current_executable_path()));
  EXPECT_FALSE(platform.can_open_for_reading(home.path() / "missing"));
  const auto before = platform.monotonic_now();
  // Two readings of a monotonic clock may be equal, so only going backwards counts as a failure.
  EXPECT_LE(before, platform.monotonic_now());
  EXPECT_EQ(failure_of([&] { OutlookNative(platform).snapshot(); }), "Microsoft Outlook is not installed.");
}

}  // namespace
}  // namespace tavrin
