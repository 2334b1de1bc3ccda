// Outlook detection, listing and reads through the real tools of the simulated Mac, for both
// clients: classic Outlook's scripts run by macsim's osascript (date texts, folded iCalendar
// text, the window's midnight boundaries, refusals, hangs), New Outlook through the snapshot, its
// reader process and the stand-in framework.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outlook_calendar.h"
#include "outlook_native.h"
#include "platform/process_runner.h"
#include "platform/time_zone.h"
#include "support/environment_variable.h"
#include "support/simulated_outlook.h"
#include "support/temp_dir.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using nlohmann::json;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Wall time without a zone, built from midnight plus minutes. Hours convert to minutes by
// themselves, so local(2026, 1, 31, 15h + 30min) is 15:30 on January 31.
LocalTime local(int year, unsigned month, unsigned day, std::chrono::minutes time_of_day = 0min) {
  return LocalTime(date::local_days(date::year(year) / date::month(month) / date::day(day))) +
         time_of_day;
}

// The current wall time in the zone local_time_zone() reports, cut down to whole microseconds. The
// simulated homes hold events around the present day, so reads of them take their windows from
// here.
LocalTime local_now() {
  return date::floor<std::chrono::microseconds>(
      local_time_zone().to_local(std::chrono::system_clock::now()));
}

// Returns the message of the AppError the operation throws. Any other exception passes through and
// fails the test by itself. ADD_FAILURE is used because FAIL returns without a value and so can't
// stand in a function that returns a string.
template <typename Operation>
std::string failure_of(Operation&& operation) {
  try {
    operation();
  } catch (const AppError& error) {
    return error.what();
  }
  ADD_FAILURE() << "no failure";
  return {};
}

// Keeps the order of the events, so ElementsAre on the result also checks how a read sorted them.
std::vector<std::string> subjects(const std::vector<OutlookEvent>& events) {
  std::vector<std::string> texts;
  for (const OutlookEvent& event : events) texts.push_back(text_or_empty(event.subject));
  return texts;
}

// Stands between the time and AM or PM in the 12-hour date texts. It looks like an ordinary space
// in an editor, hence the named constant.
const std::string kNarrowNoBreakSpace = "\u202f";

// ---- Classic Outlook ----

json event(std::int64_t id, const std::string& subject, const std::string& start,
           const std::string& end) {
  // The uid is derived from the id, so event 6 carries "uid-6", which the row test expects back as
  // its iCalendar UID.
  return {{"id", id}, {"subject", subject}, {"start", start}, {"end", end},
          {"uid", "uid-" + std::to_string(id)}};
}

// Calendar 7 with events around the window of a read made on January 31, 2026 (end date
// April 30, in a 30-day month), one detailed event and one series that began years ago.
class ClassicOutlookTest : public ::testing::Test {
 protected:
  ClassicOutlookTest() {
    json detailed = event(6, "Planning", "2026-03-02T14:00:00", "2026-03-02T15:30:00");
    detailed["timezone"] = "W. Europe Standard Time";
    detailed["has_reminder"] = true;
    detailed["reminder_minutes"] = 15;
    detailed["is_private"] = true;
    // The comma, colon and parentheses in the name are marks that a careless split of an iCalendar
    // line would trip over. Name, address and role have 27, 40 and 15 characters, 82 together, so
    // a line holding them passes the 75 octets at which iCalendar folds, and the reader has to
    // join it again.
    detailed["attendees"] = {{{"name", "Doe, Jane (Marketing: EMEA)"},
                              {"email", "jane.doe.with.a.long.address@example.com"},
                              {"role", "OPT-PARTICIPANT"},
                              {"status", "NEEDS-ACTION"}}};
    json master = event(8, "Weekly since 2020", "2020-01-06T09:00:00", "2020-01-06T09:30:00");
    // The first occurrence ended in January 2020, so no window used here overlaps it. It can reach
    // a result only through the series part of a read.
    master["is_recurring"] = true;
    master["rrule"] = "FREQ=WEEKLY;UNTIL=20300101T090000;BYDAY=MO";

    json work = {{"id", 7}, {"name", "Work"}, {"account", "ann@example.com"}};
    // Seven events in all, the number the listing test expects as event_count.
    work["events"] = {
        event(1, "Before the window, ending inside", "2026-01-30T23:59:00", "2026-01-31T00:30:00"),
        event(2, "At the start date's midnight", "2026-01-31T00:00:00", "2026-01-31T01:00:00"),
        event(3, "At the end date's midnight", "2026-04-30T00:00:00", "2026-04-30T00:30:00"),
        event(4, "A minute later", "2026-04-30T00:01:00", "2026-04-30T00:30:00"),
        event(5, "On the first of May", "2026-05-01T00:00:00", "2026-05-01T01:00:00"),
        detailed,
        master,
    };
    // Fixes the simulated date, so these tests give the same result whatever day they run on.
    mac_.edit_state([&](json& state) {
      state["current_date"] = "2026-01-31T15:30:00";  // AppleScript's "current date"
      state["classic_outlook"]["calendars"] = {
          work, {{"id", 9}, {"name", "On My Mac"}, {"events", json::array()}}};
    });
  }

  test::SimulatedOutlook mac_{{"--client", "legacy"}};
  // Refers to a member of mac_, so mac_ has to be declared, and thereby constructed, first.
  OutlookCalendar& outlook_ = mac_.outlook;
};

// Outlook selects whole days, through the day after the window's last, and the window's own
// bounds then leave out what ends before its start time.
TEST_F(ClassicOutlookTest, WindowReadKeepsWhatOverlapsTheWindowToTheMinute) {
  // Plain text order: "Monday, March 2" before "Thursday, April 30".
  EXPECT_THAT(subjects(outlook_.get_events(7, local(2026, 1, 31, 15h + 30min),
                                           local(2026, 4, 30, 15h + 30min))),
              ElementsAre("Planning", "At the end date's midnight", "A minute later"));
  // From midnight to 23:00 on May 1. Events 3 and 4 ended at 00:30 the day before, so only event 5
  // remains.
  EXPECT_THAT(subjects(outlook_.get_events(7, local(2026, 5, 1), local(2026, 5, 1, 23h))),
              ElementsAre("On the first of May"));
  EXPECT_EQ(mac_.runner.requests.back().time_limit, 120s);
  // The backend's own executable plays no part in a classic read.
  EXPECT_FALSE(mac_.runner.ran(TAVRIN_BACKEND_EXE));
}

TEST_F(ClassicOutlookTest, RowsCarryAppleScriptTextFormsAndTheICalendarFields) {
  // Three days around March 2, in which only the detailed event falls.
  auto events = outlook_.get_events(7, local(2026, 3, 1), local(2026, 3, 3));
  ASSERT_EQ(events.size(), 1u);
  const OutlookEvent& planning = events[0];
  EXPECT_EQ(planning.id, OutlookEventId(std::int64_t{6}));
  EXPECT_EQ(planning.start_time, "Monday, March 2, 2026 at 2:00:00" + kNarrowNoBreakSpace + "PM");
  EXPECT_EQ(planning.end_time, "Monday, March 2, 2026 at 3:30:00" + kNarrowNoBreakSpace + "PM");
  // AppleScript's words for an absent value come through as plain text here; the row does not turn
  // them into an empty or null field.
  EXPECT_EQ(planning.location, "missing value");
  EXPECT_EQ(planning.organizer, "missing value");
  EXPECT_EQ(planning.is_private, true);
  EXPECT_EQ(planning.has_reminder, true);
  EXPECT_EQ(planning.reminder_minutes, 15);
  EXPECT_EQ(planning.ical_uid, Nullable<std::string>("uid-6"));
  EXPECT_EQ(planning.timezone, Nullable<std::string>("W. Europe Standard Time"));
  // The state's "2026-03-02T14:00:00" in iCalendar's basic form, without dashes, colons or an
  // offset.
  EXPECT_EQ(planning.ical_dtstart, Nullable<std::string>("20260302T140000"));
  // Role and status lose their iCalendar spelling: "OPT-PARTICIPANT" becomes "opt participant" and
  // "NEEDS-ACTION" becomes "needs action". The name must come back whole despite its comma and
  // colon.
  EXPECT_EQ(planning.attendees,
            (std::vector<OutlookAttendee>{{"Doe, Jane (Marketing: EMEA)",
                                           "jane.doe.with.a.long.address@example.com",
                                           "opt participant", "needs action"}}));

  // Only the simulated clock setting changes. The next read must give the same event in the
  // 24-hour form, where the narrow space and PM are gone, so nothing may depend on one fixed form
  // of the date text.
  mac_.edit_state([](json& state) { state["clock_24_hour"] = true; });
  events = outlook_.get_events(7, local(2026, 3, 1), local(2026, 3, 3));
  EXPECT_EQ(events.at(0).start_time, "Monday, March 2, 2026 at 14:00:00");
}

TEST_F(ClassicOutlookTest, SeriesReadReturnsMastersWhateverTheirDates) {
  // The final true asks for the series as well. The window covers three days in March 2026, yet
  // the series from 2020 must be returned, because its rule can still place occurrences there.
  const auto masters =
      outlook_.get_window_events(ActiveClient::legacy, 7, local(2026, 3, 1), local(2026, 3, 3), true)
          .series;
  ASSERT_EQ(masters.size(), 1u);
  EXPECT_EQ(masters[0].subject, "Weekly since 2020");
  EXPECT_EQ(masters[0].rrule, Nullable<std::string>("FREQ=WEEKLY;UNTIL=20300101T090000;BYDAY=MO"));
  EXPECT_EQ(masters[0].is_recurring, true);
}

TEST_F(ClassicOutlookTest, DetectionListsCalendarsWithAndWithoutAccount) {
  const OutlookStatus status = outlook_.detect_outlook();
  EXPECT_EQ(status.mode, "legacy");
  EXPECT_EQ(status.calendar_count, 2);
  EXPECT_EQ(status.message, "Outlook calendar access verified.");
  const auto calendars = outlook_.list_calendars();
  ASSERT_EQ(calendars.size(), 2u);
  // Comparing the dumped text also fixes the order of the members. The second calendar has no
  // account in the state and must still show an empty "account" rather than leave it out.
  EXPECT_EQ(to_json(calendars[0]).dump(),
            R"({"id":7,"name":"Work","event_count":7,"account":"ann@example.com"})");
  EXPECT_EQ(to_json(calendars[1]).dump(),
            R"({"id":9,"name":"On My Mac","event_count":0,"account":""})");
}

TEST_F(ClassicOutlookTest, RefusedAutomationAndUnknownCalendarsFailWithOsascriptsText) {
  mac_.edit_state([](json& state) { state["automation_denied"] = true; });
  const OutlookStatus status = outlook_.detect_outlook();
  // The status keeps two texts: a fixed sentence that tells the user what to do, and in error the
  // words of osascript itself.
  EXPECT_EQ(status.message,
            "Could not read Outlook calendars. Open Outlook, check its Automation permission, then "
            "try again.");
  EXPECT_EQ(status.error,
            "AppleScript error: execution error: Not authorized to send Apple events to Microsoft "
            "Outlook. (-1743)");

  // Access has to be restored first, or the refusal (-1743) would hide the unknown calendar
  // (-1728).
  mac_.edit_state([](json& state) { state["automation_denied"] = false; });
  EXPECT_EQ(failure_of([&] { outlook_.get_legacy_events(404, local(2026, 3, 1), local(2026, 3, 3)); }),
            "AppleScript error: execution error: Microsoft Outlook got an error: Can’t get "
            "calendar id 404. (-1728)");
}

TEST_F(ClassicOutlookTest, HangingScriptIsKilledAtItsLimit) {
  mac_.edit_state([](json& state) { state["outlook_hangs"] = true; });
  // Shortens how long the runner really waits, so the test takes about two seconds instead of 120.
  // The recorded request still shows the limit the code asked for, which the last check reads.
  mac_.runner.cap = 2s;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(failure_of([&] { outlook_.get_events(7, local(2026, 1, 1), local(2026, 2, 1)); }),
              HasSubstr("did not finish within 2 seconds"));
  // Shows that the call came back soon after the cap instead of waiting for the hanging script.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(mac_.runner.requests.back().time_limit, 120s);
}

TEST(ClassicOutlookSamples, SampleHomeReadsEndToEnd) {
  test::SimulatedOutlook mac({"--client", "legacy", "--not-running"});
  const OutlookStatus status = mac.outlook.detect_outlook();
  EXPECT_EQ(status.mode, "legacy");
  EXPECT_EQ(status.calendar_count, 3);
  EXPECT_EQ(mac.outlook.list_calendars().at(1).account, "");

  const LocalTime now = local_now();
  const auto events = mac.outlook.get_events(1, now - date::days(7), now + date::days(30));
  // A superset check, so the sample home may hold more events in this window than the five named
  // here.
  EXPECT_THAT(subjects(events), IsSupersetOf({"Project kickoff", "Company holiday",
                                              "Doctor's appointment", "Focus time",
                                              "Daily stand-up (moved)"}));
  for (const OutlookEvent& read : events) EXPECT_NE(text_or_empty(read.ical_uid), "");
  std::vector<std::string> rules;
  std::size_t changed_occurrences = 0;
  // Series records come in two kinds: masters, which carry a rule, and changed occurrences, marked
  // by is_occurrence. The loop counts the second kind and collects the rules of the first, five
  // masters and three occurrences in all.
  const auto read = mac.outlook.get_window_events(ActiveClient::legacy, 1, now - date::days(7),
                                                 now + date::days(30), true);
  for (const OutlookEvent& record : read.series) {
    if (flag(record.is_occurrence)) {
      ++changed_occurrences;
    } else {
      // Twelve characters are enough to show the frequency, and they cut off the rest of the rule:
      // "FREQ=DAILY;U" stops just as the next part begins.
      rules.push_back(text_or_empty(record.rrule).substr(0, 12));
    }
  }
  EXPECT_THAT(rules, ElementsAre("FREQ=DAILY;U", "FREQ=WEEKLY;", "FREQ=MONTHLY", "FREQ=MONTHLY",
                                 "FREQ=WEEKLY;"));
  EXPECT_EQ(changed_occurrences, 3u) << "a series' changed occurrences come with it";

  // Scripts addressed Outlook, which macOS starts; so does opening it.
  EXPECT_THAT(mac.state().at("processes"), Contains(json{{"name", "Microsoft Outlook"}, {"pid", 4711}}));
  // Empties the process list, so the entry found afterwards can only come from open_outlook() and
  // not from the scripts run before.
  mac.edit_state([](json& state) { state["processes"] = json::array(); });
  mac.outlook.open_outlook();
  EXPECT_EQ(mac.runner.requests.back().time_limit, 15s);
  EXPECT_THAT(mac.state().at("processes"), Contains(json{{"name", "Microsoft Outlook"}, {"pid", 4711}}));
}

// ---- New Outlook ----

TEST(NewOutlookThroughOutlookCalendar, DetectionListingAndReadsGoToTheSnapshot) {
  test::SimulatedOutlook mac({"--client", "new"});
  const OutlookStatus status = mac.outlook.detect_outlook();
  EXPECT_EQ(status, (OutlookStatus{"new_outlook", true, true, 3, "Outlook calendar access verified.", {}}));

  const auto calendars = mac.outlook.list_calendars();
  ASSERT_EQ(calendars.size(), 3u);
  const OutlookCalendarRecord& work = calendars[0];
  // New Outlook's ids lie below zero, so they can't collide with a positive classic id such as the
  // 7 that is refused further down.
  EXPECT_LT(work.id, 0);
  ASSERT_TRUE(work.native.has_value());
  EXPECT_EQ(to_json(work).at("source"), "native");

  const LocalTime now = local_now();
  const auto events = mac.outlook.get_events(work.id, now - date::days(7), now + date::days(30));
  EXPECT_THAT(subjects(events), IsSupersetOf({"Project kickoff", "Focus time"}));
  for (const OutlookEvent& read : events) {
    EXPECT_EQ(read.id_text().substr(0, 3), "hx:");
    EXPECT_EQ(read.calendar_id, work.id);
  }
  // No client is passed here, so the call has to settle on one itself. The series list stays empty
  // although series were asked for.
  EXPECT_THAT(mac.outlook
                  .get_window_events(std::nullopt, work.id, now - date::days(7),
                                     now + date::days(30), true)
                  .series,
              ::testing::IsEmpty());
  // Id 7 has the classic form. Reading it from New Outlook must fail with advice on the saved
  // mapping instead of returning an empty list, which would look like a calendar without events.
  EXPECT_EQ(failure_of([&] { mac.outlook.get_events(7, now, now + date::days(1)); }),
            "This job still refers to a Legacy Outlook calendar. Migrate its event mappings before "
            "syncing. Google events are preserved.");
  EXPECT_FALSE(mac.runner.ran("osascript"));
}

// The window's wall times are the machine's: 10:00 in Auckland reaches the reader as 10:00 there.
TEST(NewOutlookThroughOutlookCalendar, WindowBoundsArePlacedInTheMachinesZone) {
  // Set before the simulator and before the first wall time is taken, and declared first so that
  // it is destroyed last.
  const test::ScopedEnvironmentVariable zone("TZ", "Pacific/Auckland");
  test::SimulatedOutlook mac({"--client", "new"});
  // Cut down to midnight, so start is exactly 10:00 today on the Auckland clock.
  const LocalTime today = date::floor<date::days>(local_now());
  const LocalTime start = today + 10h;
  mac.outlook.get_events(mac.outlook.list_calendars().at(0).id, start, start + date::days(3));

  // Searches backwards for the latest process that was given "--start", because the calendar
  // listing before the read may have started processes of its own.
  const auto reader = std::find_if(
      mac.runner.requests.rbegin(), mac.runner.requests.rend(), [](const ProcessRequest& request) {
        return std::find(request.arguments.begin(), request.arguments.end(), "--start") !=
               request.arguments.end();
      });
  // Stops the test before reader is dereferenced if no such process was run.
  ASSERT_NE(reader, mac.runner.requests.rend());
  // The value is the argument after the flag, hence the + 1.
  const auto start_argument =
      std::find(reader->arguments.begin(), reader->arguments.end(), "--start") + 1;
  const date::zoned_seconds expected("Pacific/Auckland", date::floor<std::chrono::seconds>(start));
  // The wall time stays 10:00 and the zone adds the offset for that date: a start on January 31,
  // 2026 reads "2026-01-31T10:00:00+13:00", while one in July would end in "+12:00".
  EXPECT_EQ(*start_argument, date::format("%FT%T%Ez", expected));
}

TEST(NewOutlookThroughOutlookCalendar, ReaderFailureBecomesTheStatusMessage) {
  test::SimulatedOutlook mac({"--client", "new", "--not-running"});
  const std::string reason = "Open New Outlook and let your calendars sync before running Tavrin.";
  // For New Outlook the reader's own sentence fills both message and error. A failing classic
  // listing differs: there the message is a fixed sentence and only error holds the tool's text.
  EXPECT_EQ(mac.outlook.detect_outlook(),
            (OutlookStatus{"new_outlook", true, false, 0, reason, reason}));
}

}  // namespace
}  // namespace tavrin
