// One Outlook read per calendar per scheduler pass: the service's scheduler with the real engine,
// classic Outlook read through macsim's osascript and the fake Google service. The jobs of a pass
// share their calendar's read, and each gets what a read of its own window would give.
#include "outlook_read_round.h"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_state.h"
#include "config_store.h"
#include "google_credentials.h"
#include "log_utils.h"
#include "outlook_window.h"
#include "platform/time_zone.h"
#include "support/fake_google_sign_in.h"
#include "support/sync_testbed.h"
#include "support/temp_dir.h"
#include "sync_db.h"
#include "util/local_time.h"

namespace tavrin {
namespace {

using nlohmann::json;
using test::SyncTestbed;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr const char* ACCOUNT = "ann@example.com";  // the testbed's signed-in account
constexpr std::int64_t OTHER_CALENDAR = 8;
constexpr std::int64_t MISSING_CALENDAR = 99;  // Outlook has no such calendar: its reads fail

// The account signed in at the fake as a token file the account manager takes over at its start.
GoogleAccountSettings signed_in(const test::TempDir& folder, const test::FakeGoogleProcess& google) {
  write_token_file(folder / "token.json", test::sign_in_at_fake(google, ACCOUNT));
  return {.data_dir = folder.path(),
          .client_config_file = folder / "credentials.json",
          .log = {},
          .make_transport = make_curl_transport};
}

class SharedReadsTest : public ::testing::Test {
 protected:
  SharedReadsTest() {
    bed.mac().edit_state([this](json& state) {
      state["classic_outlook"]["calendars"].push_back({{"id", OTHER_CALENDAR},
                                                       {"name", "Other"},
                                                       {"account", ACCOUNT},
                                                       {"events", {event(21, "Call", 4)}}});
    });
    json series = event(11, "Standup", -3);
    series["is_recurring"] = true;
    series["rrule"] = "FREQ=WEEKLY;COUNT=8";
    bed.set_classic_events({event(1, "Review", -5), event(2, "Lunch", 2), event(3, "Offsite", 20),
                            series});
  }

  // "YYYY-MM-DDTHH:MM:00" on the day `day` days from today, local time.
  static std::string local(int day, int hour) {
    const auto today = date::floor<date::days>(local_time_zone().to_local(Clock::now()));
    return date::format("%FT%T", date::local_seconds(today + date::days(day)) +
                                     std::chrono::hours(hour));
  }
  static json event(std::int64_t id, const std::string& subject, int day) {
    return {{"id", id},
            {"subject", subject},
            {"start", local(day, 10)},
            {"end", local(day, 11)},
            {"modified", local(-20, 8)}};
  }

  // A job due at once: its last run lies two hours back, more than its interval.
  SyncPair save_due_job(const std::string& id, std::int64_t calendar, int days_back,
                        int days_ahead, bool include_recurring = true) {
    SyncPair pair;
    pair.id = id;
    pair.outlook_calendar_id = calendar;
    pair.google_calendar_id = SyncTestbed::CALENDAR;
    pair.google_account_id = ACCOUNT;
    pair.days_back = days_back;
    pair.days_ahead = days_ahead;
    pair.include_recurring = include_recurring;
    pair.sync_interval = 15;
    pair.last_sync = format_local_time(Clock::now() - 2h, LAST_SYNC_FORMAT);
    return config.upsert_pair(pair);
  }

  // The ids a read of the job's window alone gives.
  std::set<std::string> read_alone(const SyncPair& pair) {
    std::set<std::string> ids;
    for (const auto& [id, record] :
         collect_outlook_events(bed.outlook(), outlook_window_request(pair),
                                [](const std::string&) {}, Clock::now())
             .events) {
      ids.insert(id);
    }
    return ids;
  }
  std::set<std::string> mapped_ids(const std::string& pair_id) {
    std::set<std::string> ids;
    for (const Mapping& mapping : bed.db().get_all_mappings(pair_id)) ids.insert(mapping.outlook_id);
    return ids;
  }

  // The classic reads osascript ran since the last call, as "<calendar id> events" or
  // "<calendar id> series", counted.
  std::map<std::string, int> take_outlook_reads() {
    std::map<std::string, int> reads;
    for (const ProcessRequest& request : bed.mac().runner.requests) {
      if (!request.program.ends_with("osascript")) continue;
      // -e, the script, the calendar id, and for an events read the two dates.
      reads[request.arguments.at(2) + (request.arguments.size() == 5 ? " events" : " series")]++;
    }
    bed.mac().runner.requests.clear();
    return reads;
  }

  bool logged(const std::string& line) {
    for (const std::string& text : activity_log.newest(500)) {
      if (text.ends_with(line)) return true;
    }
    return false;
  }

  SyncTestbed bed{SyncTestbed::Client::legacy};
  test::TempDir folder;
  GoogleAccountManager accounts{signed_in(folder, bed.google())};
  ConfigStore config{folder / "sync_config.json"};
  ActivityLog activity_log{get_logger("tavrin.backend")};
  EngineSyncRunner runner{accounts, bed.db(), bed.outlook(), bed.snapshots(),
                          [this](const std::string& line) { activity_log.log(line); }, {}};
  ApiState state{activity_log, config, bed.db(), accounts, runner};
  Schedule schedule;
};

TEST_F(SharedReadsTest, DueJobsOfOneCalendarShareItsReadAndEachGetsItsOwnWindow) {
  const std::vector<SyncPair> jobs = {
      save_due_job("wide", SyncTestbed::CLASSIC_CALENDAR, 7, 30),
      save_due_job("near", SyncTestbed::CLASSIC_CALENDAR, 1, 5),
      save_due_job("flat", SyncTestbed::CLASSIC_CALENDAR, 7, 30, /*include_recurring=*/false),
      save_due_job("other", OTHER_CALENDAR, 7, 30)};
  std::map<std::string, std::set<std::string>> alone;
  for (const SyncPair& pair : jobs) alone[pair.id] = read_alone(pair);
  ASSERT_LT(alone["near"].size(), alone["flat"].size());
  ASSERT_LT(alone["flat"].size(), alone["wide"].size());
  take_outlook_reads();

  state.run_scheduler_iteration(schedule);
  EXPECT_EQ(take_outlook_reads(), (std::map<std::string, int>{
                                      {"7 events", 1}, {"7 series", 1}, {"8 events", 1}, {"8 series", 1}}));
  for (const SyncPair& pair : jobs) {
    SCOPED_TRACE(pair.id);
    EXPECT_EQ(mapped_ids(pair.id), alone[pair.id]);
    EXPECT_TRUE(logged("Completed sync for pair " + pair.id + ": " +
                       std::to_string(alone[pair.id].size()) + " created"));
  }

  // A manual run reads for itself.
  const SyncRunResult manual = state.run_sync_pair("near");
  EXPECT_EQ(manual.result.summary(), std::to_string(alone["near"].size()) + " unchanged");
  EXPECT_EQ(take_outlook_reads(),
            (std::map<std::string, int>{{"7 events", 1}, {"7 series", 1}}));
}

TEST_F(SharedReadsTest, AFailedReadIsNotKeptAndFailsEachJobOfItsCalendar) {
  save_due_job("first", MISSING_CALENDAR, 7, 30);
  save_due_job("second", MISSING_CALENDAR, 7, 30);
  save_due_job("other", OTHER_CALENDAR, 7, 30);
  take_outlook_reads();

  state.run_scheduler_iteration(schedule);
  EXPECT_EQ(take_outlook_reads(), (std::map<std::string, int>{
                                      {"99 events", 2}, {"8 events", 1}, {"8 series", 1}}));
  std::vector<std::string> failures;
  for (const SyncLogEntry& entry : bed.db().get_recent_logs(100)) {
    if (entry.action == "error") failures.push_back(entry.detail.value_or(""));
  }
  EXPECT_THAT(failures, ElementsAre(StartsWith("Outlook read failed: AppleScript error: "),
                                    StartsWith("Outlook read failed: AppleScript error: ")));
  EXPECT_TRUE(logged("Completed sync for pair first: 1 errors"));
  EXPECT_TRUE(logged("Completed sync for pair second: 1 errors"));
  EXPECT_TRUE(logged("Completed sync for pair other: 1 created"));
}

}  // namespace
}  // namespace tavrin
