// The simulated Mac's tools as other programs meet them: pgrep, osascript failing on what it does
// not know and recording notifications, defaults and open; and make-sim-home laying out what its
// options say.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process_runner.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;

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
  EXPECT_NE(test::file_text(installed.path() / ".macsim/state.json").find("\"RunningNewOutlook\": false"),
            std::string::npos);
  EXPECT_NE(test::file_text(test::SimHome({"--client", "new"}).path() / ".macsim/state.json")
                .find("\"RunningNewOutlook\": true"),
            std::string::npos);

  const test::SimHome missing({"--not-installed"});
  EXPECT_FALSE(std::filesystem::exists(missing.app()));
  EXPECT_FALSE(std::filesystem::exists(missing.store()));

  const ProcessResult misused = PosixProcessRunner().run(
      {std::string(TAVRIN_SIM_BIN_DIR) + "/make-sim-home", {"--client", "classic"}, {}});
  EXPECT_EQ(misused.exit_status, 2);
}

const std::vector<std::string> kNotificationScript = {
    "-e", "on run argv", "-e", "display notification (item 1 of argv) with title (item 2 of argv)",
    "-e", "end run"};

std::vector<std::string> notification(std::vector<std::string> arguments) {
  std::vector<std::string> all = kNotificationScript;
  all.insert(all.end(), arguments.begin(), arguments.end());
  return all;
}

struct ToolCase {
  const char* label;
  const char* tool;
  std::vector<std::string> arguments;
  int exit_status;
  std::string standard_output;
  std::string standard_error;  // a part of it
};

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
  const std::string calendars =
      R"("classic_outlook": {"calendars": [{"name": "a \" } ] , \"classic_outlook\": 1",)"
      R"( "events": [{"subject": "{[", "id": 7}]}]})";
  const std::string preferences = R"("defaults": {"com.microsoft.Outlook": {"RunningNewOutlook": true}})";
  const auto read_preference = [&](const std::string& state) {
    std::ofstream(home / ".macsim/state.json", std::ios::trunc) << state;
    return PosixProcessRunner().run({std::string(TAVRIN_SIM_BIN_DIR) + "/defaults",
                                     {"read", "com.microsoft.Outlook", "RunningNewOutlook"},
                                     {{"HOME", home.path()}},
                                     std::chrono::seconds(10)});
  };
  for (const std::string& state : {"{" + calendars + ", " + preferences + "}",
                                   "{" + preferences + ", " + calendars + "}"}) {
    const ProcessResult result = read_preference(state);
    EXPECT_EQ(result.exit_status, 0) << state << "\n" << result.standard_error;
    EXPECT_EQ(result.standard_output, "1\n") << state;
  }
  const ProcessResult cut = read_preference("{" + calendars.substr(0, 60));
  EXPECT_EQ(cut.exit_status, 3);
  EXPECT_THAT(cut.standard_error, HasSubstr("unreadable"));
}

}  // namespace
}  // namespace tavrin
