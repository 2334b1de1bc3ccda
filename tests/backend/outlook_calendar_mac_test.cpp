// Outlook detection and classic reads through the real tools of the simulated Mac: the backend's
// scripts run by macsim's osascript against calendars in a simulated home, with its date texts,
// folded iCalendar text, refusals and hangs.
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outlook_calendar.h"
#include "platform/process_runner.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace std::chrono;

// The real runner, with every time limit cut to `cap` so that a hang is seen quickly; the limits
// the component asked for are kept for the test to check.
class CappedRunner final : public ProcessRunner {
 public:
  explicit CappedRunner(milliseconds cap) : cap_(cap) {}

  ProcessResult run(const ProcessRequest& request) override {
    requested_limits.push_back(request.time_limit);
    ProcessRequest capped = request;
    capped.time_limit = std::min(request.time_limit, cap_);
    return real_.run(capped);
  }

  std::vector<milliseconds> requested_limits;

 private:
  PosixProcessRunner real_;
  milliseconds cap_;
};

class NoNativeSource final : public NativeCalendarSource {
 public:
  std::vector<OutlookCalendarRecord> list_calendars() override {
    ADD_FAILURE() << "New Outlook asked while classic Outlook is active";
    return {};
  }
  std::vector<OutlookEvent> read_events(std::int64_t, LocalDateTime, LocalDateTime) override {
    ADD_FAILURE() << "New Outlook asked while classic Outlook is active";
    return {};
  }
};

// Swaps an environment variable for the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

json event(std::int64_t id, const std::string& subject, const std::string& start,
           const std::string& end) {
  return {{"id", id}, {"subject", subject}, {"start", start}, {"end", end},
          {"uid", "uid-" + std::to_string(id)}};
}

LocalDateTime local(year_month_day date, minutes time_of_day) {
  return LocalDateTime(local_days(date)) + time_of_day;
}

const std::string kNarrowNoBreakSpace = "\u202f";

class OutlookCalendarMacTest : public ::testing::Test {
 protected:
  OutlookCalendarMacTest() {
    std::filesystem::create_directories(home_ / "Applications/Microsoft Outlook.app");
    state_["defaults"]["com.microsoft.Outlook"] = {{"RunningNewOutlook", false}};
    state_["current_date"] = "2026-01-31T15:30:00";  // a read made on the 31st
    json boundary_calendar = {{"id", 7}, {"name", "Work"}, {"account", "ann@example.com"}};
    boundary_calendar["events"] = {
        event(1, "Before the window, ending inside", "2026-01-30T23:59:00", "2026-01-31T00:30:00"),
        event(2, "At the start date's midnight", "2026-01-31T00:00:00", "2026-01-31T01:00:00"),
        event(3, "At the end date's midnight", "2026-04-30T00:00:00", "2026-04-30T00:30:00"),
        event(4, "A minute later", "2026-04-30T00:01:00", "2026-04-30T00:30:00"),
        event(5, "On the first of May", "2026-05-01T00:00:00", "2026-05-01T01:00:00"),
        detailed_event(),
        recurring_master(),
    };
    state_["classic_outlook"]["calendars"] = {
        boundary_calendar,
        {{"id", 9}, {"name", "On My Mac"}, {"events", json::array()}},
    };
  }

  static json detailed_event() {
    json detailed = event(6, "Planning", "2026-03-02T14:00:00", "2026-03-02T15:30:00");
    detailed["timezone"] = "W. Europe Standard Time";
    detailed["has_reminder"] = true;
    detailed["reminder_minutes"] = 15;
    detailed["is_private"] = true;
    detailed["attendees"] = {{{"name", "Doe, Jane (Marketing: EMEA)"},
                              {"email", "jane.doe.with.a.long.address@example.com"},
                              {"role", "OPT-PARTICIPANT"},
                              {"status", "NEEDS-ACTION"}}};
    return detailed;
  }

  static json recurring_master() {
    json master = event(8, "Weekly since 2020", "2020-01-06T09:00:00", "2020-01-06T09:30:00");
    master["is_recurring"] = true;
    master["rrule"] = "FREQ=WEEKLY;UNTIL=20300101T090000;BYDAY=MO";
    return master;
  }

  void write_state() {
    std::filesystem::create_directories(home_ / ".macsim");
    std::ofstream(home_ / ".macsim/state.json") << state_.dump(2);
  }

  json read_state() const { return json::parse(std::ifstream(home_ / ".macsim/state.json")); }

  std::vector<std::string> subjects_in_window(LocalDateTime start, LocalDateTime end) {
    write_state();
    std::vector<std::string> subjects;
    for (const OutlookEvent& read : outlook_.get_events(7, start, end)) {
      subjects.push_back(text_or_empty(read.subject));
    }
    return subjects;
  }

  test::TempDir home_;
  ScopedVariable home_variable_{"HOME", home_.path().string()};
  ScopedVariable path_variable_{"PATH", std::string(TAVRIN_SIM_BIN_DIR) + ":" + ::getenv("PATH")};
  json state_;
  CappedRunner runner_{3s};
  NoNativeSource native_;
  OutlookCalendar outlook_{runner_, native_, home_.path()};
};

TEST_F(OutlookCalendarMacTest, WindowReadSelectsByStartFromMidnightToMidnightInclusive) {
  // Plain text order: "Saturday, January 31" before "Thursday, April 30".
  EXPECT_THAT(subjects_in_window(local(2026y / 1 / 31, 15h + 30min), local(2026y / 4 / 30, 15h + 30min)),
              ElementsAre("Planning", "At the start date's midnight", "At the end date's midnight"));
  EXPECT_THAT(subjects_in_window(local(2026y / 5 / 1, 0min), local(2026y / 5 / 1, 23h)),
              ElementsAre("On the first of May"));
  EXPECT_EQ(runner_.requested_limits.back(), 120s);
}

TEST_F(OutlookCalendarMacTest, RowsCarryAppleScriptTextFormsAndTheICalendarFields) {
  write_state();
  auto events = outlook_.get_events(7, local(2026y / 3 / 1, 0min), local(2026y / 3 / 3, 0min));
  ASSERT_EQ(events.size(), 1u);
  const OutlookEvent& planning = events[0];
  EXPECT_EQ(planning.id, OutlookEventId(std::int64_t{6}));
  EXPECT_EQ(planning.start_time, "Monday, March 2, 2026 at 2:00:00" + kNarrowNoBreakSpace + "PM");
  EXPECT_EQ(planning.end_time, "Monday, March 2, 2026 at 3:30:00" + kNarrowNoBreakSpace + "PM");
  EXPECT_EQ(planning.location, "missing value");
  EXPECT_EQ(planning.organizer, "missing value");
  EXPECT_EQ(planning.is_private, true);
  EXPECT_EQ(planning.has_reminder, true);
  EXPECT_EQ(planning.reminder_minutes, 15);
  EXPECT_EQ(planning.ical_uid, Nullable<std::string>("uid-6"));
  EXPECT_EQ(planning.timezone, Nullable<std::string>("W. Europe Standard Time"));
  EXPECT_EQ(planning.ical_dtstart, Nullable<std::string>("20260302T140000"));
  EXPECT_EQ(planning.attendees,
            (std::vector<OutlookAttendee>{{"Doe, Jane (Marketing: EMEA)",
                                           "jane.doe.with.a.long.address@example.com",
                                           "opt participant", "needs action"}}));

  state_["clock_24_hour"] = true;
  write_state();
  events = outlook_.get_events(7, local(2026y / 3 / 1, 0min), local(2026y / 3 / 3, 0min));
  EXPECT_EQ(events.at(0).start_time, "Monday, March 2, 2026 at 14:00:00");
}

TEST_F(OutlookCalendarMacTest, SeriesReadReturnsMastersWhateverTheirDates) {
  write_state();
  const auto masters = outlook_.get_recurring_masters(7);
  ASSERT_EQ(masters.size(), 1u);
  EXPECT_EQ(masters[0].subject, "Weekly since 2020");
  EXPECT_EQ(masters[0].rrule, Nullable<std::string>("FREQ=WEEKLY;UNTIL=20300101T090000Z;BYDAY=MO"));
  EXPECT_EQ(masters[0].is_recurring, true);
}

TEST_F(OutlookCalendarMacTest, DetectionListsCalendarsWithAndWithoutAccount) {
  write_state();
  const OutlookStatus status = outlook_.detect_outlook();
  EXPECT_EQ(status.mode, "legacy");
  EXPECT_EQ(status.calendar_count, 2);
  EXPECT_EQ(status.message, "Outlook calendar access verified.");
  const auto calendars = outlook_.list_calendars();
  ASSERT_EQ(calendars.size(), 2u);
  EXPECT_EQ(to_json(calendars[0]).dump(),
            R"({"id":7,"name":"Work","event_count":7,"account":"ann@example.com"})");
  EXPECT_EQ(to_json(calendars[1]).dump(),
            R"({"id":9,"name":"On My Mac","event_count":0,"account":""})");
}

TEST_F(OutlookCalendarMacTest, RefusedAutomationAndUnknownCalendarsFailWithOsascriptsText) {
  state_["automation_denied"] = true;
  write_state();
  const OutlookStatus status = outlook_.detect_outlook();
  EXPECT_EQ(status.message,
            "Could not read Outlook calendars. Open Outlook, check its Automation permission, then "
            "try again.");
  EXPECT_EQ(status.error,
            "AppleScript error: execution error: Not authorized to send Apple events to Microsoft "
            "Outlook. (-1743)");

  state_["automation_denied"] = false;
  write_state();
  try {
    outlook_.get_legacy_recurring_masters(404);
    FAIL();
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(),
                 "AppleScript error: execution error: Microsoft Outlook got an error: Can’t get "
                 "calendar id 404. (-1728)");
  }
}

TEST_F(OutlookCalendarMacTest, HangingScriptIsKilledAtItsLimit) {
  state_["outlook_hangs"] = true;
  write_state();
  const auto started = steady_clock::now();
  try {
    outlook_.get_events(7, local(2026y / 1 / 1, 0min), local(2026y / 2 / 1, 0min));
    FAIL();
  } catch (const AppError& error) {
    EXPECT_THAT(error.what(), HasSubstr("did not finish within 3 seconds"));
  }
  EXPECT_LT(steady_clock::now() - started, 10s);
  EXPECT_EQ(runner_.requested_limits.back(), 120s);
}

TEST_F(OutlookCalendarMacTest, SampleHomeReadsEndToEnd) {
  const pid_t maker = test::spawn_process(std::string(TAVRIN_SIM_BIN_DIR) + "/make-sim-home",
                                          {home_.path().string(), "--client", "legacy"}, {},
                                          home_ / "make-sim-home.log");
  ASSERT_EQ(test::wait_for_exit(maker, 10s), 0);

  const OutlookStatus status = outlook_.detect_outlook();
  EXPECT_EQ(status.mode, "legacy");
  EXPECT_EQ(status.calendar_count, 3);
  const auto calendars = outlook_.list_calendars();
  EXPECT_EQ(calendars.at(1).account, "");

  const LocalDateTime now = time_point_cast<microseconds>(
      local_days(floor<days>(system_clock::now()).time_since_epoch()) + 12h);
  std::vector<std::string> subjects;
  for (const OutlookEvent& read : outlook_.get_events(1, now - days{7}, now + days{30})) {
    subjects.push_back(text_or_empty(read.subject));
    EXPECT_FALSE(text_or_empty(read.ical_uid).empty()) << subjects.back();
  }
  EXPECT_THAT(subjects, ::testing::IsSupersetOf({"Project kickoff", "Company holiday",
                                                 "Doctor's appointment", "Focus time",
                                                 "Daily stand-up (moved)"}));
  std::vector<std::string> rules;
  for (const OutlookEvent& master : outlook_.get_recurring_masters(1)) {
    rules.push_back(text_or_empty(master.rrule).substr(0, 12));
  }
  EXPECT_THAT(rules, ElementsAre("FREQ=DAILY;U", "FREQ=WEEKLY;", "FREQ=MONTHLY"));
}

TEST_F(OutlookCalendarMacTest, OpeningOutlookStartsIt) {
  write_state();
  outlook_.open_outlook();
  EXPECT_EQ(read_state().at("processes"),
            json::parse(R"([{"name": "Microsoft Outlook", "pid": 4711}])"));
  EXPECT_EQ(runner_.requested_limits.back(), 15s);
}

}  // namespace
}  // namespace tavrin
