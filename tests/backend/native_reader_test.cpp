// The New Outlook reader: identities as tables, and the reader process run for real (tavrin-backend
// --native-reader) against the stand-in HxCore framework on small hand-made stores.
#include "native_reader.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sim_home.h"
#include "support/temp_dir.h"
#include "util/app_error.h"
#include "util/canonical_json.h"
#include "util/sha256.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kNoStableIdentity = "Outlook event has no stable identity; sync stopped.";

// ---------------------------------------------------------------------------------------------
// Identities

constexpr const char* kClassHex = "040000008200E00074C5B7101A82E008";
constexpr const char* kCreationAndReservedHex = "0080DE9B2C4ADA01" "0000000000000000";

// A global object id: class bytes, instance date, creation time, reserved, size, data.
std::string goid(const std::string& instance_date_hex, const std::string& data_hex) {
  char size[9];
  const unsigned length = static_cast<unsigned>(data_hex.size() / 2);
  std::snprintf(size, sizeof size, "%02X%02X%02X%02X", length & 0xFF, (length >> 8) & 0xFF, 0, 0);
  return kClassHex + instance_date_hex + kCreationAndReservedHex + size + data_hex;
}

std::string hex_of(const std::string& text) {
  std::string hex;
  for (unsigned char c : text) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", c);
    hex += digits;
  }
  return hex;
}

const std::string kVcalMarkerHex = hex_of("vCal-Uid") + "01000000";
const std::string kDataHex = "00112233445566778899AABBCCDDEEFF";

TEST(NativeIdentity, CalendarIdIgnoresTheAccountsLetterCaseAndIsNeverPositive) {
  // -int(sha256("ana.lee@example.com\0a1b2c3")[:12], 16), computed by hand.
  EXPECT_EQ(calendar_id("Ana.Lee@Example.com", "a1b2c3"), -236445235913338);
  EXPECT_EQ(calendar_id("ana.lee@example.com", "a1b2c3"), -236445235913338);
  EXPECT_NE(calendar_id("ana.lee@example.com", "a1b2c4"), -236445235913338);
  for (const char* account : {"", "a@b", "someone@example.org", "x"}) {
    for (const char* server_id : {"", "00", "ffffffffffff", "0123456789abcdef"}) {
      EXPECT_LT(calendar_id(account, server_id), 0) << account << " " << server_id;
    }
  }
}

TEST(NativeIdentity, CleanUidSharesOneUidAcrossASeries) {
  struct Case {
    std::string uid;
    std::string expected;
  };
  const std::string instance = goid("07EA030A", kDataHex);  // instance of 2026-03-10
  const std::string master = goid("00000000", kDataHex);
  std::string lower_instance = instance;
  for (char& c : lower_instance) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {instance, master},
      {"  " + lower_instance + "\n", master},
      {goid("07EA030A", kVcalMarkerHex + hex_of("uid-123@example.com") + "0000"), "uid-123@example.com"},
      {goid("00000000", kVcalMarkerHex + hex_of("Zo\xC3\xAB-1")), "Zo\xC3\xAB-1"},
      // An embedded UID that is not UTF-8, bad hex digits, too few bytes, an odd digit count.
      {goid("00000000", kVcalMarkerHex + "FFFE"), goid("00000000", kVcalMarkerHex + "FFFE")},
      {std::string(kClassHex) + "07EA030AZZ" + kDataHex, std::string(kClassHex) + "07EA030AZZ" + kDataHex},
      {std::string(kClassHex) + "07EA030A", std::string(kClassHex) + "07EA030A"},
      {instance + "0", instance + "0"},
      {"  some-uid@example.com \t", "some-uid@example.com"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_uid(c.uid), c.expected) << c.uid;
}

TEST(NativeIdentity, EventIdOfSingleEventsAndSeriesInstances) {
  // "hx:" + sha256 of '[-42, "some-uid", "single"]' and of
  // '[-42, "some-uid", "2026-03-01T09:00:00+00:00"]', computed by hand.
  EXPECT_EQ(event_id(-42, "some-uid", std::nullopt, false),
            "hx:9dc8c4c48574285d90b5e5f0ca96c36b9b7b222c3b128b49d7ce9216a0412afd");
  EXPECT_EQ(event_id(-42, "some-uid", "2026-03-01T09:00:00+00:00", true),
            "hx:7d9f368883bf2bf51c2c0c58b626fe7a5824ed9b169d4f3709fde781d58e9501");
  // A single event keeps its raw id; instances of one series share the cleaned one.
  const std::string march_10 = goid("07EA030A", kDataHex);
  const std::string march_11 = goid("07EA030B", kDataHex);
  EXPECT_NE(event_id(-42, march_10, std::nullopt, false), event_id(-42, march_11, std::nullopt, false));
  EXPECT_EQ(event_id(-42, march_10, "2026-03-10T09:00:00+00:00", true),
            event_id(-42, march_11, "2026-03-10T09:00:00+00:00", true));
  EXPECT_NE(event_id(-42, march_10, "2026-03-10T09:00:00+00:00", true),
            event_id(-43, march_10, "2026-03-10T09:00:00+00:00", true));
  // The original start is ignored for a single event.
  EXPECT_EQ(event_id(-42, "some-uid", "2026-03-01T09:00:00+00:00", false),
            event_id(-42, "some-uid", std::nullopt, false));

  struct Unstable {
    const char* uid;
    std::optional<std::string> original_start;
    bool recurring;
  };
  for (const Unstable& c : {Unstable{"", std::nullopt, false}, Unstable{"  ", std::nullopt, false},
                            Unstable{"some-uid", std::nullopt, true}, Unstable{"some-uid", "", true}}) {
    try {
      event_id(-42, c.uid, c.original_start, c.recurring);
      ADD_FAILURE() << "no failure for '" << c.uid << "'";
    } catch (const AppError& error) {
      EXPECT_STREQ(error.what(), kNoStableIdentity);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The reader process against the stand-in framework

constexpr const char* kWindowStart = "2026-03-10T00:00:00+00:00";
constexpr const char* kWindowEnd = "2026-03-11T00:00:00+00:00";

Json account(const std::string& id, const std::string& address) {
  return {{"id", id},
          {"email_address", address},
          {"calendars_initial_sync_done", true},
          {"cache_start", "2026-01-01T00:00:00Z"},
          {"cache_end", "2027-01-01T00:00:00Z"}};
}

Json calendar(const std::string& id, const Json& account_id, const std::string& server_id) {
  return {{"object_id", id}, {"account", account_id}, {"server_id", server_id}, {"display_name", "Calendar " + id},
          {"view_state", 3}, {"can_read", 1}};
}

Json appointment(const std::string& subject, const std::string& start, const std::string& end,
                 const std::string& calendar_id = "cal") {
  return {{"calendar", calendar_id}, {"global_object_id", "uid-" + subject}, {"subject", subject},
          {"start", start}, {"end", end}};
}

Json store_with(Json appointments) {
  return {{"store_generation", 7},
          {"accounts", {account("acc", "Ana.Lee@Example.com")}},
          {"calendars", {calendar("cal", "acc", "a1b2c3")}},
          {"appointments", std::move(appointments)}};
}

const Json* find_event(const Json& snapshot, const std::string& subject) {
  for (const Json& event : snapshot["events"]) {
    if (event["subject"] == subject) return &event;
  }
  return nullptr;
}

std::vector<std::string> subjects(const Json& snapshot) {
  std::vector<std::string> found;
  for (const Json& event : snapshot["events"]) found.push_back(event["subject"]);
  return found;
}

class ReaderProcess : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(snapshot_); }

  void write_store(const Json& store) const { std::ofstream(snapshot_ / "HxStore.hxd") << store.dump(); }

  struct Run {
    std::vector<std::string> arguments;
    std::optional<std::string> guard;  // TAVRIN_NATIVE_SNAPSHOT; nothing: unset
    bool framework_path = true;        // DYLD_FRAMEWORK_PATH set
  };

  Run window_run(const std::string& timezone = "UTC") const {
    return {{"--timezone", timezone, "--start", kWindowStart, "--end", kWindowEnd}, guard()};
  }

  std::string guard() const { return fs::canonical(snapshot_).string(); }

  ProcessResult run(Run how) const {
    std::vector<std::string> arguments{"--native-reader", "--snapshot", snapshot_.string(), "--app",
                                       home_.app().string()};
    arguments.insert(arguments.end(), how.arguments.begin(), how.arguments.end());
    if (std::find(arguments.begin(), arguments.end(), "--timezone") == arguments.end()) {
      arguments.insert(arguments.end(), {"--timezone", "UTC"});
    }
    std::vector<std::pair<std::string, std::string>> environment;
    if (how.framework_path) environment.emplace_back("DYLD_FRAMEWORK_PATH", home_.frameworks().string());
    if (how.guard) environment.emplace_back(NATIVE_SNAPSHOT_VARIABLE, *how.guard);
    return PosixProcessRunner().run({TAVRIN_BACKEND_EXE, arguments, environment, std::chrono::seconds(30)});
  }

  Json read(Run how) const {
    const ProcessResult result = run(std::move(how));
    EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
    EXPECT_EQ(std::count(result.standard_output.begin(), result.standard_output.end(), '\n'), 1);
    return Json::parse(result.standard_output);
  }
  Json read() const { return read({{}, guard()}); }

  // The failure document's text; the document holds nothing else.
  std::string failure(Run how) const {
    const ProcessResult result = run(std::move(how));
    EXPECT_EQ(result.exit_status, 1) << result.standard_error;
    const Json document = Json::parse(result.standard_output);
    EXPECT_EQ(document.size(), 1u) << document.dump();
    return document.value("error", "");
  }

  std::vector<std::string> journal() const {
    std::vector<std::string> lines;
    std::istringstream text(test::file_text(snapshot_ / "HxSimJournal.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  bool journal_mentions(const std::string& part) const {
    for (const std::string& line : journal()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  test::SimHome home_;
  test::TempDir folder_;
  fs::path snapshot_ = folder_ / "tavrin-native-snapshot";
};

TEST_F(ReaderProcess, MalformedCommandLineEndsWithoutJson) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--start", kWindowStart}, std::vector<std::string>{"--start", "tomorrow", "--end", kWindowEnd},
        std::vector<std::string>{"--start", kWindowEnd, "--end", kWindowStart}, std::vector<std::string>{"--port", "1"},
        std::vector<std::string>{"--timezone"}}) {
    const ProcessResult result = run({arguments, guard()});
    EXPECT_EQ(result.exit_status, 2) << arguments.front();
    EXPECT_EQ(result.standard_output, "");
    EXPECT_THAT(result.standard_error, HasSubstr("usage: tavrin-backend --native-reader"));
  }
}

TEST_F(ReaderProcess, RunsOnlyOnTheFolderTheParentNamed) {
  write_store(store_with(Json::array()));
  const fs::path other = folder_ / "other";
  fs::create_directories(other);
  const fs::path link = folder_ / "link";
  fs::create_directory_symlink(snapshot_, link);
  for (const std::optional<std::string>& named :
       {std::optional<std::string>(), std::optional<std::string>(other.string()),
        std::optional<std::string>(link.string())}) {
    EXPECT_EQ(failure({{}, named}), "Native reads require a disposable parent-created snapshot.")
        << named.value_or("(unset)");
    EXPECT_FALSE(fs::exists(snapshot_ / "HxSimJournal.log")) << "the framework must not be touched";
  }
  // A --snapshot path through a link names the same folder once resolved.
  const ProcessResult through_link = PosixProcessRunner().run(
      {TAVRIN_BACKEND_EXE,
       {"--native-reader", "--snapshot", link.string(), "--app", home_.app().string(), "--timezone", "UTC"},
       {{"DYLD_FRAMEWORK_PATH", home_.frameworks().string()}, {NATIVE_SNAPSHOT_VARIABLE, guard()}}});
  EXPECT_EQ(through_link.exit_status, 0) << through_link.standard_output;
}

TEST_F(ReaderProcess, FrameworkThatDoesNotFitIsNeverInitialised) {
  write_store(store_with(Json::array()));
  struct Case {
    Json settings;
    bool framework_path;
    std::string expected;
  };
  const Case cases[] = {
      {{{"initializer_selectors", 0}}, true, "Unsupported Outlook calendar interface."},
      {{{"initializer_selectors", 2}}, true, "Unsupported Outlook calendar interface."},
      {{{"initializer_selectors", 1}}, false, "Could not load the installed Outlook calendar reader."},
  };
  for (const Case& c : cases) {
    home_.set_framework_settings(c.settings);
    Run how{{}, guard(), c.framework_path};
    EXPECT_EQ(failure(how), c.expected) << c.settings.dump();
    EXPECT_FALSE(journal_mentions("initializeExtension")) << c.settings.dump();
  }
}

TEST_F(ReaderProcess, InitializerCodeFailsTheReadWithoutUninitialising) {
  write_store(store_with(Json::array()));
  home_.set_framework_settings({{"initializer_result", 7}});
  EXPECT_EQ(failure({{}, guard()}),
            "Outlook snapshot is incompatible or unavailable (code 7). No migration was attempted; "
            "Google events are preserved.");
  EXPECT_THAT(journal().back(), StartsWith("+[HxCore initializeExtensionWithDelegates:"));
  EXPECT_THAT(journal().back(), HasSubstr("-> 7"));
}

TEST_F(ReaderProcess, MigrationBegunDuringInitialisationStopsTheReadAndUninitialises) {
  write_store(store_with(Json::array()));
  home_.set_framework_settings({{"create_migration_marker", true}});
  EXPECT_EQ(failure({{}, guard()}), "Outlook snapshot is incomplete; sync stopped.");
  EXPECT_EQ(journal().back(), "+[HxCore uninitializeExtensionAndShouldFailSubsequentLoads: YES] -> nil");
  EXPECT_FALSE(journal_mentions("ended with HxCore initialised"));
}

// The journal of the stand-in records every message sent to HxCore and its preferences.
TEST_F(ReaderProcess, InitialisesWithTheFixedPreferencesAndNoServiceObjects) {
  write_store(store_with(Json::array()));
  read();
  const std::vector<std::string> lines = journal();
  ASSERT_EQ(lines.size(), 21u) << test::file_text(snapshot_ / "HxSimJournal.log");
  const std::vector<std::string> preferences(lines.begin(), lines.begin() + 15);
  EXPECT_THAT(preferences,
              ElementsAre("+[HxGlobalDefaultPreferences alloc] -> <HxGlobalDefaultPreferences>",
                          "-[HxGlobalDefaultPreferences init] -> <HxGlobalDefaultPreferences>",
                          "-[HxGlobalDefaultPreferences setWaitForAllowUserDataNetworkConnections: YES] -> nil",
                          "-[HxGlobalDefaultPreferences setMaxToastEntries: 21] -> nil",
                          "-[HxGlobalDefaultPreferences setIsFlagReminderEnabled: YES] -> nil",
                          "+[HxSyncPreferences alloc] -> <HxSyncPreferences>",
                          "-[HxSyncPreferences init] -> <HxSyncPreferences>",
                          "-[HxSyncPreferences setReplicationBatchSize: 15] -> nil",
                          "-[HxSyncPreferences setDefaultDayBasedSyncWindow: 30] -> nil",
                          "-[HxSyncPreferences setDeviceStoreContactSchemaVersion: 1] -> nil",
                          "-[HxSyncPreferences setDayBasedSyncWindowEnabledForHxS: YES] -> nil",
                          "-[HxSyncPreferences setDayBasedSyncWindowEnabledForImap: YES] -> nil",
                          "-[HxSyncPreferences setDayBasedSyncWindowEnabledForCloudCache: YES] -> nil",
                          "-[HxSyncPreferences setPinMailItemSortEnabled: YES] -> nil",
                          "-[HxGlobalDefaultPreferences setSyncPreferences: <HxSyncPreferences>] -> nil"));
  EXPECT_THAT(lines[17], StartsWith("+[HxCore initializeExtensionWithDelegates:"));
  EXPECT_THAT(lines[17], HasSubstr(": <NativeLogger> nil nil nil nil nil 0 NO \"io.zembra.tavrin.native-reader\" "
                                   "\"Tavrin local calendar reader\" \"2.2.0\" <NSUUID> 12 file://" +
                                   snapshot_.string() +
                                   " nil <HxGlobalDefaultPreferences> nil nil nil nil nil nil nil nil \"1\" nil "
                                   "<HxStartBootPerformanceScenarioArgs> nil 0] -> 0"));
  EXPECT_EQ(lines[18], "+[HxCore root] -> <HxRoot>");
  EXPECT_EQ(lines[19], "-[HxAppointmentsView loadAllItems] -> <NSArray>");
  EXPECT_EQ(lines[20], "+[HxCore uninitializeExtensionAndShouldFailSubsequentLoads: YES] -> nil");
}

TEST_F(ReaderProcess, ListingOffersOnlyCalendarsOfRealAccountsAndCountsTheirLiveAppointments) {
  Json deleted = appointment("deleted", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z");
  deleted["deleted"] = true;
  Json store = {
      {"store_generation", 42},
      {"accounts",
       {account("acc", "Ana.Lee@Example.com"), account("no-at", "Calendar of Ana"),
        account("local", "Someone@HXLOCAL.invalid")}},
      {"calendars",
       {calendar("no-account", nullptr, "01"), calendar("cal", "acc", "a1b2c3"), calendar("no-at", "no-at", "02"),
        calendar("local", "local", "03"), calendar("no-server-id", "acc", "")}},
      {"appointments",
       {appointment("kept", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z"), deleted,
        appointment("a", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z", "no-at"),
        appointment("b", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z", "no-server-id"),
        appointment("c", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z", "gone")}}};
  write_store(store);
  const Json snapshot = read();
  EXPECT_EQ(snapshot["schema"], 1);
  EXPECT_EQ(snapshot["migrated"], false);
  EXPECT_EQ(snapshot["generation"], 42);
  EXPECT_EQ(snapshot["events"], Json::array());
  EXPECT_THAT(snapshot["captured_at"].get<std::string>(), HasSubstr("+00:00"));
  ASSERT_EQ(snapshot["calendars"].size(), 1u);
  EXPECT_EQ(snapshot["calendars"][0],
            Json::parse(R"({"id": -236445235913338, "name": "Calendar cal", "account": "ana.lee@example.com",
                            "event_count": 1, "source": "native", "error": null,
                            "cache_start": "2026-01-01T00:00:00+00:00", "cache_end": "2027-01-01T00:00:00+00:00",
                            "range_cached": true, "view_state": 3, "read_access": 1})"));

  // Inside a window, an appointment of a calendar that is not offered stops the whole read.
  for (const char* other : {"no-at", "no-server-id", "gone", "local"}) {
    store["appointments"] = {appointment("kept", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z"),
                             appointment("x", "2026-03-10T11:00:00Z", "2026-03-10T12:00:00Z", other)};
    write_store(store);
    EXPECT_EQ(failure(window_run()), "Event refers to an unknown calendar; sync stopped.") << other;
  }
}

TEST_F(ReaderProcess, WindowKeepsWhatOverlapsItAndSkipsDeletedDraftAndFlexibleItems) {
  Json skipped = Json::array();
  for (const char* flag : {"deleted", "draft", "flexible_working_hours"}) {
    Json item = appointment(flag, "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z");
    item[flag] = true;
    skipped.push_back(item);
  }
  Json appointments = {
      appointment("zero length at start", "2026-03-10T00:00:00Z", "2026-03-10T00:00:00Z"),
      appointment("ends at start", "2026-03-09T23:00:00Z", "2026-03-10T00:00:00Z"),
      appointment("starts at end", "2026-03-11T00:00:00Z", "2026-03-11T01:00:00Z"),
      appointment("zero length at end", "2026-03-11T00:00:00Z", "2026-03-11T00:00:00Z"),
      appointment("over start", "2026-03-09T23:00:00Z", "2026-03-10T00:00:01Z"),
      appointment("over end", "2026-03-10T23:59:59Z", "2026-03-11T02:00:00Z"),
      appointment("inside", "2026-03-10T09:00:00.250Z", "2026-03-10T10:00:00Z"),
  };
  appointments.insert(appointments.end(), skipped.begin(), skipped.end());
  write_store(store_with(appointments));
  const Json snapshot = read(window_run());
  EXPECT_THAT(subjects(snapshot), ElementsAre("zero length at start", "over start", "over end", "inside"));
  EXPECT_EQ(snapshot["calendars"][0]["event_count"], 4);
  EXPECT_EQ((*find_event(snapshot, "inside"))["start_time"], "2026-03-10T09:00:00.250000+00:00");
}

TEST_F(ReaderProcess, AllDayEventsStartAtMidnightInTheReadersZone) {
  Json all_day = appointment("all day", "2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z");
  all_day["all_day"] = true;
  Json all_day_series = appointment("all day series", "2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z");
  all_day_series.update({{"all_day", true}, {"repeat_item_type", 1}, {"original_start", "2026-03-10T00:00:00Z"}});
  Json timed_series = appointment("timed series", "2026-03-10T02:00:00Z", "2026-03-10T03:00:00Z");
  timed_series.update({{"repeat_item_type", 2}, {"original_start", "2026-03-10T02:00:00Z"}});
  write_store(store_with({all_day, all_day_series, timed_series}));

  struct Case {
    const char* zone;
    const char* start;
    const char* end;
    const char* timed_original_date;
  };
  // The window is 10 March UTC; Tokyo's day starts before it, Los Angeles' after it.
  for (const Case& c : {Case{"Asia/Tokyo", "2026-03-10T00:00:00+09:00", "2026-03-11T00:00:00+09:00", "2026-03-10"},
                        Case{"America/Los_Angeles", "2026-03-10T00:00:00-07:00", "2026-03-11T00:00:00-07:00",
                             "2026-03-09"}}) {
    const Json snapshot = read(window_run(c.zone));
    ASSERT_THAT(subjects(snapshot), ElementsAre("all day", "all day series", "timed series")) << c.zone;
    const Json& event = *find_event(snapshot, "all day");
    EXPECT_EQ(event["start_time"], c.start) << c.zone;
    EXPECT_EQ(event["end_time"], c.end) << c.zone;
    EXPECT_EQ(event["timezone"], c.zone);
    EXPECT_EQ(event["original_date"], nullptr);
    EXPECT_EQ((*find_event(snapshot, "all day series"))["original_date"], "2026-03-10") << c.zone;
    EXPECT_EQ((*find_event(snapshot, "timed series"))["original_date"], c.timed_original_date) << c.zone;
    EXPECT_EQ((*find_event(snapshot, "timed series"))["start_time"], "2026-03-10T02:00:00+00:00");
  }
}

TEST_F(ReaderProcess, RecordsCarryOutlooksValues) {
  const Json sam = {{"email", "sam@example.com"}, {"name", "Sam"}, {"type", 0}};
  const Json kim = {{"email", "kim@example.com"}, {"name", "Kim"}, {"type", 1}};
  const Json lee = {{"email", "lee@example.com"}, {"name", "Lee"}, {"type", 2}};
  struct Case {
    const char* subject;
    Json fields;
    Json expected;  // members of the event record
  };
  const Case cases[] = {
      {"previewed", {{"attendees_preview", {sam, kim}}},
       {{"attendees",
         {{{"name", "Sam"}, {"email", "sam@example.com"}, {"role", "required"}},
          {{"name", "Kim"}, {"email", "kim@example.com"}, {"role", "optional"}}}},
        {"attendees_complete", true}}},
      {"body list", {{"attendees_preview", {sam}}, {"attendees_count", 3}, {"body", {{"attendees", {sam, kim, lee}}}}},
       {{"attendees",
         {{{"name", "Sam"}, {"email", "sam@example.com"}, {"role", "required"}},
          {{"name", "Kim"}, {"email", "kim@example.com"}, {"role", "optional"}},
          {{"name", "Lee"}, {"email", "lee@example.com"}, {"role", "required"}}}},
        {"attendees_complete", true}}},
      {"no body", {{"attendees_preview", {sam}}, {"attendees_count", 3}},
       {{"attendees", {{{"name", "Sam"}, {"email", "sam@example.com"}, {"role", "required"}}}},
        {"attendees_complete", false}}},
      {"body without list", {{"attendees_preview", {kim}}, {"attendees_count", 2}, {"body", {{"attendees", nullptr}}}},
       {{"attendees", {{{"name", "Kim"}, {"email", "kim@example.com"}, {"role", "optional"}}}},
        {"attendees_complete", false}}},
      {"90 seconds", {{"reminder_set", true}, {"reminder_ticks", 900000000}}, {{"has_reminder", true}, {"reminder_minutes", 1}}},
      {"just under", {{"reminder_ticks", 599999999}}, {{"has_reminder", false}, {"reminder_minutes", 0}}},
      {"an hour", {{"reminder_ticks", 36000000000LL}}, {{"reminder_minutes", 60}}},
      {"negative", {{"reminder_ticks", -600000000}}, {{"reminder_minutes", 0}}},
      {"private free", {{"sensitivity", 2}, {"free_busy", 0}}, {{"is_private", true}, {"free_busy", "free"}}},
      {"personal tentative", {{"sensitivity", 1}, {"free_busy", 1}}, {{"is_private", false}, {"free_busy", "busy"}}},
      {"cancelled", {{"cancelled", true}, {"location", "Room 1"}},
       {{"cancelled", true}, {"location", "Room 1"}, {"is_occurrence", false}, {"is_recurring", false},
        {"rrule", nullptr}, {"original_start", nullptr}, {"source", "native"}, {"all_day", false}}},
  };
  Json appointments = Json::array();
  for (const Case& c : cases) {
    Json item = appointment(c.subject, "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z");
    item.update(c.fields);
    appointments.push_back(item);
  }
  write_store(store_with(appointments));
  const Json snapshot = read(window_run());
  for (const Case& c : cases) {
    const Json* event = find_event(snapshot, c.subject);
    ASSERT_NE(event, nullptr) << c.subject;
    for (const auto& [name, value] : c.expected.items()) EXPECT_EQ((*event)[name], value) << c.subject << " " << name;
    EXPECT_EQ((*event)["calendar_id"], -236445235913338);
    EXPECT_EQ((*event)["ical_uid"], std::string("uid-") + c.subject);
    // The change token is the digest of everything else the record says.
    Json rest = *event;
    rest.erase("modified");
    EXPECT_EQ((*event)["modified"], sha256_hex(canonical_json(rest))) << c.subject;
  }
}

TEST_F(ReaderProcess, InstanceKeepsItsIdThroughChangesAndAnEventWithoutIdentityStopsTheRead) {
  Json instance = appointment("standup", "2026-03-10T09:00:00Z", "2026-03-10T09:15:00Z");
  instance.update({{"global_object_id", goid("07EA030A", kDataHex)},
                   {"repeat_item_type", 1},
                   {"original_start", "2026-03-10T09:00:00Z"}});
  write_store(store_with({instance}));
  const Json before = read(window_run())["events"][0];
  EXPECT_EQ(before["id"], event_id(-236445235913338, goid("07EA030A", kDataHex), "2026-03-10T09:00:00+00:00", true));
  EXPECT_EQ(before["ical_uid"], goid("00000000", kDataHex));
  EXPECT_EQ(before["original_start"], "2026-03-10T09:00:00+00:00");
  EXPECT_EQ(before["is_occurrence"], true);

  instance.update({{"subject", "standup (moved)"}, {"start", "2026-03-10T11:00:00Z"},
                   {"end", "2026-03-10T11:15:00Z"}, {"repeat_item_type", 2}});
  write_store(store_with({instance}));
  const Json after = read(window_run())["events"][0];
  EXPECT_EQ(after["id"], before["id"]);
  EXPECT_NE(after["modified"], before["modified"]);

  Json no_uid = appointment("no uid", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z");
  no_uid.erase("global_object_id");
  Json no_original = appointment("no original start", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z");
  no_original["repeat_item_type"] = 1;
  for (const Json& unstable : {no_uid, no_original}) {
    write_store(store_with({unstable}));
    EXPECT_EQ(failure(window_run()), kNoStableIdentity) << unstable.dump();
    EXPECT_EQ(journal().back(), "+[HxCore uninitializeExtensionAndShouldFailSubsequentLoads: YES] -> nil");
  }
}

TEST_F(ReaderProcess, CalendarsCarryWhyTheyMustNotSyncNow) {
  const std::string incomplete =
      "Outlook reports an incomplete sync or account error for ana.lee@example.com. Open Outlook and resolve it "
      "before syncing.";
  struct Case {
    Json account_fields;
    Json appointment_fields;
    Json expected;  // members of the calendar record
  };
  const Case cases[] = {
      {{{"errors", {"token expired"}}}, {}, {{"error", incomplete}}},
      {{{"calendars_initial_sync_done", false}}, {}, {{"error", incomplete}, {"event_count", 1}}},
      {{}, {{"programmatic_access", false}},
       {{"error", "Outlook restricts programmatic access to an event in ana.lee@example.com. This calendar will "
                  "not sync."},
        {"event_count", 1}}},
      {{{"cache_start", "2026-03-10T00:00:01Z"}}, {}, {{"error", nullptr}, {"range_cached", false}}},
      {{{"cache_end", "2026-03-11T00:00:00Z"}}, {}, {{"error", nullptr}, {"range_cached", true}}},
  };
  for (const Case& c : cases) {
    Json store = store_with({appointment("event", "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z")});
    if (!c.account_fields.is_null()) store["accounts"][0].update(c.account_fields);
    if (!c.appointment_fields.is_null()) store["appointments"][0].update(c.appointment_fields);
    write_store(store);
    const Json snapshot = read(window_run());
    for (const auto& [name, value] : c.expected.items()) {
      EXPECT_EQ(snapshot["calendars"][0][name], value) << c.account_fields.dump() << c.appointment_fields.dump();
    }
    EXPECT_EQ(snapshot["events"].size(), 1u);
  }
}

}  // namespace
}  // namespace tavrin
