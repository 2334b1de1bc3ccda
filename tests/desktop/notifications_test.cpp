/*
 * Checks that notification texts reach osascript unchanged and that os_notify() does not wait for
 * it to end. Both tests put a folder with a substitute osascript at the front of PATH and then
 * watch for the files it writes. As the call returns before the interpreter is done, results are
 * polled with wait_until() instead of being read straight away.
 */
#include "notifications.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/environment_variable.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

// A file that does not exist yet gives no lines, so this can be polled before the first
// notification is logged.
std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string path_with_first(const fs::path& folder) {
  const char* path = std::getenv("PATH");
  return folder.string() + ":" + (path ? path : "");
}

TEST(OsNotifyTest, TextsReachTheSimulatedMacLiterally) {
  struct Case {
    std::string title;
    std::string body;
  };
  // Texts that would break or extend a script if they were pasted into it: quotes, backslashes, an
  // AppleScript command, and the words that end the handler.
  const std::vector<Case> cases = {
      {"Sync \"Work\" done", "end run"},
      {"end run\" & (do shell script \"touch /tmp/x\") & \"", "back\\slash \\\" and \"quotes\""},
      {"", ""}};
  test::TempDir home;
  test::ScopedEnvironmentVariable home_variable("HOME", home.path().string());
  test::ScopedEnvironmentVariable path("PATH", path_with_first(TAVRIN_SIM_BIN_DIR));
  const fs::path log = home / ".macsim" / "notifications.jsonl";

  for (std::size_t shown = 0; shown < cases.size(); ++shown) {
    os_notify(cases[shown].title, cases[shown].body);
    // Must be an ASSERT: back() below needs at least one line.
    ASSERT_TRUE(test::wait_until([&] { return lines_of(log).size() == shown + 1; }));
    const nlohmann::json notification = nlohmann::json::parse(lines_of(log).back());
    EXPECT_EQ(notification, (nlohmann::json{{"title", cases[shown].title},
                                            {"body", cases[shown].body}}));
  }
}

TEST(OsNotifyTest, AnswersWhileTheInterpreterIsStillRunning) {
  test::TempDir folder;
  const fs::path arguments = folder / "arguments";
  const fs::path release = folder / "release";
  const fs::path finished = folder / "finished";
  // An interpreter that records its arguments, one per line, and ends only when released.
  std::ofstream(folder / "osascript")
      << "#!/bin/sh\n"
      << "printf '%s\\n' \"$@\" > '" << arguments.string() << ".tmp'\n"
      << "mv '" << arguments.string() << ".tmp' '" << arguments.string() << "'\n"
      << "while [ -d '" << folder.path().string() << "' ] && [ ! -e '" << release.string()
      << "' ]; do sleep 0.02; done\n"
      << "touch '" << finished.string() << "'\n";
  // The lookup through PATH needs a file that can be executed, and a newly written one is not.
  fs::permissions(folder / "osascript", fs::perms::owner_all);
  test::ScopedEnvironmentVariable path("PATH", path_with_first(folder.path()));

  os_notify("Title", "Body");

  // The script moves its list to this name once it is written, so the file is complete as soon as
  // it exists.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(arguments); }));
  // The script ends after `release` appears, which happens further down. An os_notify() that
  // waited for it would not have returned at all.
  EXPECT_FALSE(fs::exists(finished));
  // The texts follow the script as arguments, body first, to match item 1 and item 2 of argv.
  EXPECT_EQ(lines_of(arguments),
            (std::vector<std::string>{
                "-e", "on run argv", "-e",
                "display notification (item 1 of argv) with title (item 2 of argv)", "-e",
                "end run", "Body", "Title"}));
  std::ofstream(release).put('\n');
  EXPECT_TRUE(test::wait_until([&] { return fs::exists(finished); }));
}

}  // namespace
}  // namespace tavrin
