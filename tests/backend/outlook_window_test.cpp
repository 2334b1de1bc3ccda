// One job's window read through the simulated Mac's classic Outlook: series masters outside the
// window merged once and expanded, the include-recurring switch, and the two read failures.
#include "outlook_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <date/tz.h>

#include "platform/time_zone.h"
#include "support/simulated_outlook.h"

namespace tavrin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using nlohmann::json;

json event(std::int64_t id, const std::string& subject, const std::string& start,
           const std::string& end) {
  return {{"id", id}, {"subject", subject}, {"start", start}, {"end", end},
          {"uid", "uid-" + std::to_string(id)}};
}

// The series read fails while everything else goes to the simulated Mac.
class SeriesReadFails final : public ProcessRunner {
 public:
  explicit SeriesReadFails(ProcessRunner& mac) : mac_(mac) {}
  ProcessResult run(const ProcessRequest& request) override {
    const bool series_read = request.program.ends_with("osascript") && request.arguments.size() == 3;
    if (series_read) return {1, "", "execution error: Microsoft Outlook got an error: boom. (-1728)\n"};
    return mac_.run(request);
  }

 private:
  ProcessRunner& mac_;
};

// Calendar 7, read on Saturday January 31, 2026 at 15:30 with 7 days back and 14 ahead: a single
// event, a weekly series that began years ago with one changed occurrence, and a short daily
// series that begins inside the window (so both reads return its master).
class OutlookWindowTest : public ::testing::Test {
 protected:
  OutlookWindowTest() {
    json weekly = event(8, "Weekly since 2020", "2020-01-06T09:00:00", "2020-01-06T09:30:00");
    weekly["is_recurring"] = true;
    weekly["rrule"] = "FREQ=WEEKLY;UNTIL=20300101T090000;BYDAY=MO";
    weekly["uid"] = "series-8";
    json moved = event(9, "Weekly, moved", "2026-02-09T11:00:00", "2026-02-09T11:30:00");
    moved["is_occurrence"] = true;
    moved["uid"] = "series-8";
    moved["recurrence_id"] = "2026-02-09T09:00:00";
    json daily = event(10, "Three mornings", "2026-02-03T08:00:00", "2026-02-03T08:15:00");
    daily["is_recurring"] = true;
    daily["rrule"] = "FREQ=DAILY;COUNT=3";
    json calendar = {{"id", 7}, {"name", "Work"}, {"account", "ann@example.com"}};
    calendar["events"] = {event(1, "Dentist", "2026-02-10T10:00:00", "2026-02-10T11:00:00"),
                          weekly, moved, daily};
    mac_.edit_state([&](json& state) {
      state["current_date"] = "2026-01-31T15:30:00";
      state["classic_outlook"]["calendars"] = {calendar};
    });
  }

  OutlookWindowRead read(bool include_recurring, OutlookCalendar* outlook = nullptr) {
    const auto now = local_time_zone().to_sys(date::local_days(date::year(2026) / 1 / 31) +
                                              std::chrono::hours(15) + std::chrono::minutes(30));
    return collect_outlook_events(outlook ? *outlook : mac_.outlook, {7, 7, 14, include_recurring},
                                  [this](const std::string& line) { log_.push_back(line); }, now);
  }

  static std::vector<std::string> ids(const OutlookWindowRead& read) {
    std::vector<std::string> keys;
    for (const auto& [id, record] : read.events) keys.push_back(id);
    return keys;
  }

  test::SimulatedOutlook mac_{{"--client", "legacy"}};
  std::vector<std::string> log_;
};

TEST_F(OutlookWindowTest, MergesMastersOutsideTheWindowOnceAndExpandsThem) {
  const OutlookWindowRead result = read(true);
  EXPECT_THAT(ids(result), UnorderedElementsAre("1", "8_occ_20260126", "8_occ_20260202",
                                                "8_occ_20260209", "10_occ_20260203",
                                                "10_occ_20260204", "10_occ_20260205"));
  EXPECT_EQ(text_or_empty(result.events.find("8_occ_20260209")->subject), "Weekly, moved");
  EXPECT_EQ(result.window.start, LocalTime(date::local_days(date::year(2026) / 1 / 24) +
                                           std::chrono::hours(15) + std::chrono::minutes(30)));
  EXPECT_THAT(log_, Contains("Fetching Outlook events (7d back, 14d ahead)..."));
  EXPECT_THAT(log_, Contains("Found 3 Outlook events in date-range query"));
  EXPECT_THAT(log_, Contains("Found 1 additional recurring master(s) outside date range"));
}

TEST_F(OutlookWindowTest, WithoutRecurringEventsOnlySingleEventsRemain) {
  EXPECT_THAT(ids(read(false)), ElementsAre("1"));
  const auto series_reads =
      std::count_if(mac_.runner.requests.begin(), mac_.runner.requests.end(), [](const ProcessRequest& r) {
        return r.program.ends_with("osascript") && r.arguments.size() == 3;
      });
  EXPECT_EQ(series_reads, 0) << "no series read without recurring events";
}

TEST_F(OutlookWindowTest, ReadFailuresSayWhichReadFailed) {
  SeriesReadFails failing_runner(mac_.runner);
  OutlookCalendar failing_outlook(failing_runner, mac_.native, mac_.home.path());
  try {
    read(true, &failing_outlook);
    FAIL() << "the series read failure was not raised";
  } catch (const OutlookReadError& error) {
    EXPECT_THAT(error.what(), StartsWith("Outlook recurring-event read failed; sync stopped without "
                                         "changing Google events: AppleScript error: "));
    EXPECT_THAT(error.detail(), HasSubstr("boom"));
  }

  mac_.edit_state([](json& state) { state["automation_denied"] = true; });
  try {
    read(true);
    FAIL() << "the window read failure was not raised";
  } catch (const OutlookReadError& error) {
    EXPECT_THAT(error.what(), StartsWith("Outlook read failed: "));
    EXPECT_THAT(error.what(), HasSubstr("-1743"));
    EXPECT_EQ(std::string("Outlook read failed: ") + error.detail(), error.what());
  }
}

}  // namespace
}  // namespace tavrin
