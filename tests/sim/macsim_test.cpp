// The simulated Mac's tools as other programs meet them: pgrep, osascript answering the classic
// Outlook scripts (and counting, charging and reporting their Apple events), failing on what it
// does not know and recording notifications, defaults and open; and make-sim-home laying out what
// its options say.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outlook_scripts.h"
#include "platform/process_runner.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

// Runs the simulated pgrep by its full path, so the system's own is never picked up, with the
// environment that leads it to the given home.
ProcessResult pgrep(const test::SimHome& home, std::vector<std::string> arguments) {
  std::vector<std::pair<std::string, std::string>> environment = home.environment();
  return PosixProcessRunner().run({std::string(TAVRIN_SIM_BIN_DIR) + "/pgrep", std::move(arguments), environment});
}

TEST(MacSim, PgrepFindsOutlookOnlyWhenTheSimulatedMacRunsIt) {
  struct Case {
    std::vector<std::string> home_options;
    std::vector<std::string> arguments;
    int exit_status;
    const char* output;
  };
  // With -x the pattern must equal the whole process name, so "Outlook" matches only without it.
  // Status 1 means that nothing matched, and 2 that the call itself was wrong: a missing pattern
  // or an option the tool does not take.
  const Case cases[] = {
      {{}, {"-x", "Microsoft Outlook"}, 0, "4711\n"},
      {{}, {"Outlook"}, 0, "4711\n"},
      {{}, {"-x", "Outlook"}, 1, ""},
      {{"--not-running"}, {"-x", "Microsoft Outlook"}, 1, ""},
      {{"--not-installed"}, {"-x", "Microsoft Outlook"}, 1, ""},
      {{}, {"-x"}, 2, ""},
      {{}, {"-f", "Outlook"}, 2, ""},
  };
  for (const Case& c : cases) {
    // The options decide whether Outlook runs, so each case needs a home of its own.
    const test::SimHome home(c.home_options);
    const ProcessResult result = pgrep(home, c.arguments);
    EXPECT_EQ(result.exit_status, c.exit_status) << c.arguments.back();
    EXPECT_EQ(result.standard_output, c.output) << c.arguments.back();
  }
}

TEST(MacSim, MakeSimHomeLaysOutWhatItsOptionsSay) {
  const test::SimHome installed({"--client", "legacy"});
  EXPECT_TRUE(std::filesystem::is_regular_file(installed.app() / "Contents/Frameworks/HxCore.framework/HxCore"));
  EXPECT_TRUE(std::filesystem::is_regular_file(installed.store()));
  // This searches the raw text of the file, so it also depends on the single space after the
  // colon. Parsing the JSON would be needed if the layout of the state ever changed.
  EXPECT_NE(test::file_text(installed.path() / ".macsim/state.json").find("\"RunningNewOutlook\": false"),
            std::string::npos);
  EXPECT_NE(test::file_text(test::SimHome({"--client", "new"}).path() / ".macsim/state.json")
                .find("\"RunningNewOutlook\": true"),
            std::string::npos);

  const test::SimHome missing({"--not-installed"});
  EXPECT_FALSE(std::filesystem::exists(missing.app()));
  EXPECT_FALSE(std::filesystem::exists(missing.store()));

  // "classic" is not a client the tool accepts, unlike "legacy" and "new" above, and must end in a
  // usage error.
  const ProcessResult misused = PosixProcessRunner().run(
      {std::string(TAVRIN_SIM_BIN_DIR) + "/make-sim-home", {"--client", "classic"}, {}});
  EXPECT_EQ(misused.exit_status, 2);
}

// osascript joins the -e pieces into one script, a line each. What follows them becomes argv, with
// the body first and the title second.
const std::vector<std::string> kNotificationScript = {
    "-e", "on run argv", "-e", "display notification (item 1 of argv) with title (item 2 of argv)",
    "-e", "end run"};

// Nothing separates the script from its arguments, so a first argument with a leading dash is
// taken for an option. The "-5" case below relies on that.
std::vector<std::string> notification(std::vector<std::string> arguments) {
  std::vector<std::string> all = kNotificationScript;
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

// One run of one tool. Standard output is compared whole, while standard error need only contain
// the given text.
struct ToolCase {
  const char* label;
  const char* tool;
  std::vector<std::string> arguments;
  int exit_status;
  std::string standard_output;
  std::string standard_error;  // a part of it
};

// All cases share one home that has preferences but no Outlook, which is why open fails. Only one
// of the three notification calls succeeds, and the log check after the loop counts on that. A
// true preference prints as 1, a text one as it stands.
const ToolCase kCases[] = {
    {"a script it does not know", "osascript", {"-e", "tell application \"Finder\" to quit"}, 1, "",
     "execution error: The simulated Mac cannot run this script. (-2700)\n"},
    {"a script file", "osascript", {"/tmp/script.scpt"}, 1, "", "No such file or directory"},
    {"an argument read as an option", "osascript", notification({"-5", "x"}), 1, "",
     "osascript: illegal option -- 5"},
    {"a missing script argument", "osascript", notification({"body only"}), 1, "",
     "execution error: Can’t get item 2 of {\"body only\"}. (-1728)\n"},
    {"a notification", "osascript", notification({"Done \"now\"; end run", ""}), 0, "", ""},
    {"a boolean preference", "defaults", {"read", "com.microsoft.Outlook", "RunningNewOutlook"}, 0,
     "1\n", ""},
    {"a text preference", "defaults", {"read", "com.microsoft.Outlook", "IsRunningNewOutlook"}, 0,
     "maybe\n", ""},
    {"a missing preference", "defaults", {"read", "com.microsoft.Outlook", "Other"}, 1, "",
     "The domain/default pair of (com.microsoft.Outlook, Other) does not exist"},
    {"opening Outlook where it is not installed", "open", {"-a", "Microsoft Outlook"}, 1, "",
     "Unable to find application named 'Microsoft Outlook'\n"},
};

TEST(MacSim, ToolsAnswerAndFailAsOnAMac) {
  // A bare folder with a hand-written state replaces SimHome here, so nothing is present beyond
  // the two preferences.
  test::TempDir home;
  std::filesystem::create_directories(home / ".macsim");
  std::ofstream(home / ".macsim/state.json") << json{
      {"defaults",
       {{"com.microsoft.Outlook", {{"RunningNewOutlook", true}, {"IsRunningNewOutlook", "maybe"}}}}}};

  for (const ToolCase& c : kCases) {
    SCOPED_TRACE(c.label);
    const ProcessResult result = PosixProcessRunner().run(
        {std::string(TAVRIN_SIM_BIN_DIR) + "/" + c.tool, c.arguments, {{"HOME", home.path()}},
         std::chrono::seconds(10)});
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_EQ(result.standard_output, c.standard_output);
    EXPECT_THAT(result.standard_error, HasSubstr(c.standard_error));
  }

  // Texts reach the log as they were given: quotes and AppleScript words are not script.
  std::ifstream log(home / ".macsim/notifications.jsonl");
  std::string line;
  // The calls that failed must have logged nothing: the first line belongs to the one good
  // notification, and there is no second line.
  ASSERT_TRUE(std::getline(log, line));
  EXPECT_EQ(json::parse(line), (json{{"title", ""}, {"body", "Done \"now\"; end run"}}));
  EXPECT_FALSE(std::getline(log, line));
}

// `defaults` passes over Outlook's calendars without reading them, as on a Mac its answer does not
// depend on them: strings holding brackets and quotes do not confuse it, and a state cut short
// inside the calendars is still found broken.
TEST(MacSim, DefaultsPassesOverTheCalendarsYetFindsACutStateBroken) {
  test::TempDir home;
  std::filesystem::create_directories(home / ".macsim");
  // The name holds escaped quotes, closing brackets and even the text of a key, and the subject
  // holds opening brackets. A reader that counted brackets without tracking strings would leave
  // the calendars at the wrong place.
  const std::string calendars =
      R"("classic_outlook": {"calendars": [{"name": "a \" } ] , \"classic_outlook\": 1",)"
      R"( "events": [{"subject": "{[", "id": 7}]}]})";
  const std::string preferences = R"("defaults": {"com.microsoft.Outlook": {"RunningNewOutlook": true}})";
  const auto read_preference = [&](const std::string& state) {
    // Each call replaces the whole state, so no text from a longer earlier one can remain behind
    // it.
    std::ofstream(home / ".macsim/state.json", std::ios::trunc) << state;
    return PosixProcessRunner().run({std::string(TAVRIN_SIM_BIN_DIR) + "/defaults",
                                     {"read", "com.microsoft.Outlook", "RunningNewOutlook"},
                                     {{"HOME", home.path()}},
                                     std::chrono::seconds(10)});
  };
  // The preferences stand once after the calendars and once before them, so the answer cannot
  // depend on which the tool meets first.
  for (const std::string& state : {"{" + calendars + ", " + preferences + "}",
                                   "{" + preferences + ", " + calendars + "}"}) {
    const ProcessResult result = read_preference(state);
    EXPECT_EQ(result.exit_status, 0) << state << "\n" << result.standard_error;
    EXPECT_EQ(result.standard_output, "1\n") << state;
  }
  // Sixty characters end within the calendar's name, just after the second escaped quote, so a
  // string, an object and an array are all left open. Status 3 keeps a broken state apart from a
  // missing preference, which gives 1.
  const ProcessResult cut = read_preference("{" + calendars.substr(0, 60));
  EXPECT_EQ(cut.exit_status, 3);
  EXPECT_THAT(cut.standard_error, HasSubstr("unreadable"));
}

// ---- Classic Outlook's scripts ----

// Calendar 1 in Outlook's element order, read on Saturday January 31, 2026 for the window from
// February 2 to the day after February 8: an event inside it, a series master outside it, an
// event ending as the window starts (in), one starting as it ends (out), one ending a minute
// before it starts (out), and a changed occurrence in the window whose iCalendar text cannot be
// read. Calendar 2 is empty.
json classic_event(std::int64_t id, const char* start, const char* end) {
  // Times carry no zone. An event gets no "modified" here, and the inventory then reports its
  // start time in that place, as the expected rows for events 20 and 40 show.
  return {{"id", id}, {"subject", "Event " + std::to_string(id)}, {"start", start}, {"end", end},
          {"uid", "uid-" + std::to_string(id)}};
}

// The order of the events list is the element order that index ranges refer to: 30, 10, 20, 50,
// 60, 40. Adding or moving an event shifts the indexes and the expected rows in the tests below.
json classic_calendars() {
  json in_window = classic_event(30, "2026-02-03T10:00:00", "2026-02-03T11:00:00");
  in_window["modified"] = "2026-01-20T08:00:00";
  json master = classic_event(10, "2020-01-06T09:00:00", "2020-01-06T09:30:00");
  master["is_recurring"] = true;
  master["rrule"] = "FREQ=WEEKLY;BYDAY=MO";
  master["modified"] = "2026-01-10T12:00:00";
  json occurrence = classic_event(40, "2026-02-08T23:59:00", "2026-02-09T00:30:00");
  occurrence["is_occurrence"] = true;
  occurrence["icalendar_readable"] = false;
  return {{"calendars",
           {{{"id", 1},
             {"name", "Work"},
             {"account", "me@example.com"},
             {"events",
              {in_window, master, classic_event(20, "2026-02-01T23:00:00", "2026-02-02T00:00:00"),
               classic_event(50, "2026-02-09T00:00:00", "2026-02-09T01:00:00"),
               classic_event(60, "2026-02-01T22:00:00", "2026-02-01T23:59:00"), occurrence}}},
            {{"id", 2}, {"name", "Empty"}, {"events", json::array()}}}}};
}

// The text goes in as a single -e piece, line breaks included, and the arguments follow it as
// argv.
std::vector<std::string> script(const std::string& text, std::vector<std::string> arguments) {
  std::vector<std::string> all = {"-e", text};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

std::vector<std::string> script(macsim::KnownScript known, std::vector<std::string> arguments) {
  return script(macsim::script_text(known), std::move(arguments));
}

// The answer's rows, each split into its fields.
std::vector<std::vector<std::string>> rows_of(const std::string& answer) {
  // Fields end at \x1f and rows at \x1e, so "a\x1fb\x1e" gives one row of two fields. Text after
  // the last \x1e is dropped, so an answer that lacks its final separator loses a row.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> fields(1);
  for (const char c : answer.substr(0, answer.size() - 1)) {  // osascript's closing line feed
    if (c == '\x1f') {
      fields.emplace_back();
    } else if (c == '\x1e') {
      // The new row starts with one empty field, so a row with no content comes out as {""} and
      // not as an empty vector. The inventory test compares against exactly that.
      rows.push_back(std::exchange(fields, std::vector<std::string>(1)));
    } else {
      fields.back() += c;
    }
  }
  return rows;
}

// A missing report cannot be opened and yields no lines, the same as an empty one.
std::vector<std::string> report_lines(const test::SimHome& home) {
  std::vector<std::string> lines;
  std::ifstream report(home.path() / ".macsim/apple-events.jsonl");
  for (std::string line; std::getline(report, line);) lines.push_back(line);
  return lines;
}

// Gives each test a home with the legacy client, the two calendars above and a fixed date. The
// 24-hour clock shapes the answers: times read "at 23:00:00", with no AM or PM.
class MacSimClassicScripts : public ::testing::Test {
 protected:
  MacSimClassicScripts() {
    home_.edit_mac_state([](json& state) {
      state["current_date"] = "2026-01-31T15:30:00";
      state["clock_24_hour"] = true;
      state["classic_outlook"] = classic_calendars();
    });
  }

  // The settings are added behind the home's own environment for this one run, which is how a test
  // sets the cost of an Apple event.
  ProcessResult osascript(std::vector<std::string> arguments,
                          std::vector<std::pair<std::string, std::string>> settings = {}) const {
    std::vector<std::pair<std::string, std::string>> environment = home_.environment();
    environment.insert(environment.end(), settings.begin(), settings.end());
    return PosixProcessRunner().run({std::string(TAVRIN_SIM_BIN_DIR) + "/osascript",
                                     std::move(arguments), environment, std::chrono::seconds(10)});
  }

  test::SimHome home_{{"--client", "legacy"}};
};

using Rows = std::vector<std::vector<std::string>>;

TEST_F(MacSimClassicScripts, InventoryListsTheCalendarTheWindowAndTheSeries) {
  const ProcessResult series =
      osascript(script(macsim::KnownScript::window_inventory, {"1", "2026-02-02", "2026-02-09", "series"}));
  ASSERT_EQ(series.exit_status, 0) << series.standard_error;
  // The rows are all ids in element order, the ids in the window, their dates, the ids belonging
  // to series, and their dates. Event 40 is a changed occurrence inside the window, so it is
  // listed in both groups; the master 10 lies outside and appears only among the series.
  EXPECT_EQ(rows_of(series.standard_output),
            (Rows{{"30", "10", "20", "50", "60", "40"},
                  {"30", "20", "40"},
                  {"Tuesday, January 20, 2026 at 08:00:00", "Sunday, February 1, 2026 at 23:00:00",
                   "Sunday, February 8, 2026 at 23:59:00"},
                  {"10", "40"},
                  {"Saturday, January 10, 2026 at 12:00:00", "Sunday, February 8, 2026 at 23:59:00"}}));

  const ProcessResult window =
      osascript(script(macsim::KnownScript::window_inventory, {"1", "2026-02-02", "2026-02-09", "window"}));
  ASSERT_EQ(window.exit_status, 0) << window.standard_error;
  const Rows rows = rows_of(window.standard_output);
  // Without the series the answer keeps its five rows, and the last two hold a single empty field,
  // so a row's position keeps its meaning in both modes.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], (std::vector<std::string>{"30", "20", "40"}));
  EXPECT_EQ(rows[3], std::vector<std::string>{""});
  EXPECT_EQ(rows[4], std::vector<std::string>{""});
}

// AppleScript finds a handler wherever it stands, so the order of the handlers is free; any
// other change makes the script one the simulated Mac does not know.
TEST_F(MacSimClassicScripts, HandlersMayStandInAnyOrderButNoLineMayChange) {
  std::string moved = macsim::script_text(macsim::KnownScript::window_inventory);
  const std::size_t begin = moved.find("on parseDate(");
  const std::size_t end = moved.find("end parseDate\n", begin) + std::string("end parseDate\n").size();
  // Cuts the parseDate handler out, closing line included, and puts it at the very end; every line
  // stays the same.
  moved = moved.substr(0, begin) + moved.substr(end) + moved.substr(begin, end - begin);
  std::string changed = macsim::script_text(macsim::KnownScript::window_inventory);
  // The 20 is the length of "start time < endDate". If the script stopped containing that text,
  // replace would throw and the test would fail, so it cannot pass with an unchanged script.
  changed.replace(changed.find("start time < endDate"), 20, "start time <= endDate");

  const std::vector<std::string> arguments = {"1", "2026-02-02", "2026-02-09", "window"};
  const ProcessResult reordered = osascript(script(moved, arguments));
  EXPECT_EQ(reordered.exit_status, 0) << reordered.standard_error;
  EXPECT_EQ(reordered.standard_output,
            osascript(script(macsim::KnownScript::window_inventory, arguments)).standard_output);
  EXPECT_THAT(osascript(script(changed, arguments)).standard_error, HasSubstr("(-2700)"));
}

// Rows come in index order, range after range; the unreadable text fails the bulk read of its
// chunk, yet the other event of that chunk keeps its text.
TEST_F(MacSimClassicScripts, RowsOfRangesInIndexOrderWithTheUnreadableTextEmpty) {
  // After the calendar id the arguments are pairs of first and last index, counted from 1 and
  // inclusive. Ranges 1 to 2 and 5 to 6 of the element order pick events 30, 10, 60 and 40.
  const ProcessResult result = osascript(script(macsim::KnownScript::event_rows, {"1", "1", "2", "5", "6"}));
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const Rows rows = rows_of(result.standard_output);
  ASSERT_EQ(rows.size(), 4u);
  const char* ids[] = {"30", "10", "60", "40"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Of the 16 fields this test reads the id at 0, the start at 3 and the iCalendar text at 15.
    ASSERT_EQ(rows[i].size(), 16u);
    EXPECT_EQ(rows[i][0], ids[i]);
    EXPECT_EQ(rows[i][15].starts_with("BEGIN:VCALENDAR\r\n"), i != 3) << ids[i];
  }
  EXPECT_EQ(rows[2][3], "Sunday, February 1, 2026 at 22:00:00");
  EXPECT_EQ(rows[3][15], "");
}

// Each run of an Outlook script reports the Apple events it sent, failed ones included; a
// notification sends none to Outlook and reports nothing.
TEST_F(MacSimClassicScripts, EachRunReportsTheAppleEventsItSent) {
  using macsim::KnownScript;
  // The sums show where the events go. A listing costs one, plus four for each calendar. Event
  // rows cost one, plus two for each range. Where the bulk text fails, the range of three events
  // costs three more. A range past the end adds one failed event, while a missing argument fails
  // before anything is sent for its range, and a bad id before anything is sent at all.
  const struct {
    const char* label;
    KnownScript known;
    std::vector<std::string> arguments;
    int exit_status;
    std::int64_t apple_events;
    const char* standard_error;  // a part of it
  } cases[] = {
      {"listing two calendars", KnownScript::calendar_listing, {}, 0, 1 + 2 * 4, ""},
      {"window inventory", KnownScript::window_inventory, {"1", "2026-02-02", "2026-02-09", "window"}, 0, 4, ""},
      {"inventory with series", KnownScript::window_inventory, {"1", "2026-02-02", "2026-02-09", "series"}, 0, 6, ""},
      {"two readable ranges", KnownScript::event_rows, {"1", "1", "2", "3", "4"}, 0, 1 + 2 + 2, ""},
      {"a range whose bulk text fails", KnownScript::event_rows, {"1", "4", "6"}, 0, 1 + 2 + 3, ""},
      {"a range past the end", KnownScript::event_rows, {"1", "1", "2", "5", "9"}, 1, 1 + 2 + 1,
       "execution error: Microsoft Outlook got an error: Can’t get calendar events 5 thru 9 of "
       "calendar id 1. (-1728)\n"},
      {"a range without its last index", KnownScript::event_rows, {"1", "1", "2", "3"}, 1, 1 + 2,
       "Can’t get item 5 of {\"1\", \"1\", \"2\", \"3\"}. (-1728)"},
      {"an unknown calendar", KnownScript::window_inventory, {"99", "2026-02-02", "2026-02-09", "window"}, 1, 1,
       "Can’t get calendar id 99. (-1728)"},
      {"a calendar id that is not a number", KnownScript::event_rows, {"one", "1", "1"}, 1, 0,
       "Can’t make \"one\" into type integer. (-1700)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The home is shared by all cases and its count keeps growing, so only the difference belongs
    // to this run.
    const std::int64_t before = home_.apple_events_sent();
    const ProcessResult result = osascript(script(c.known, c.arguments));
    EXPECT_EQ(result.exit_status, c.exit_status);
    EXPECT_THAT(result.standard_error, HasSubstr(c.standard_error));
    EXPECT_EQ(home_.apple_events_sent() - before, c.apple_events);
    const json last = json::parse(report_lines(home_).back());
    EXPECT_EQ(last.at("script"), macsim::script_name(c.known));
    EXPECT_GE(last.at("elapsed_ms").get<std::int64_t>(), 0);
  }
  const std::size_t lines = report_lines(home_).size();
  // One line per case, so the runs that failed reported too, even the one that sent no event.
  EXPECT_EQ(lines, std::size(cases));
  EXPECT_EQ(osascript(notification({"body", "title"})).exit_status, 0);
  EXPECT_EQ(report_lines(home_).size(), lines);
}

// The cost is a real wait before the answer, measured here rather than slept for.
TEST_F(MacSimClassicScripts, EachAppleEventCostsTheConfiguredTime) {
  const auto started = std::chrono::steady_clock::now();
  // One event in one range sends three Apple events, one plus two as counted above, so at 20 ms
  // each the run takes at least 60 ms.
  const ProcessResult charged = osascript(script(macsim::KnownScript::event_rows, {"1", "1", "1"}),
                                          {{"MACSIM_APPLE_EVENT_MS", "20"}});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(charged.exit_status, 0) << charged.standard_error;
  // Only lower bounds are checked, here and in the tool's own report, because starting a process
  // adds a time that varies with the machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3 * 20));
  EXPECT_GE(json::parse(report_lines(home_).back()).at("elapsed_ms").get<std::int64_t>(), 3 * 20);

  // A value with trailing letters is refused rather than read as 20. The error names the variable,
  // and no rows are printed.
  const ProcessResult garbled = osascript(script(macsim::KnownScript::event_rows, {"1", "1", "1"}),
                                          {{"MACSIM_APPLE_EVENT_MS", "20ms"}});
  EXPECT_NE(garbled.exit_status, 0);
  EXPECT_THAT(garbled.standard_error, HasSubstr("MACSIM_APPLE_EVENT_MS"));
  EXPECT_EQ(garbled.standard_output, "");
}

}  // namespace
}  // namespace tavrin
