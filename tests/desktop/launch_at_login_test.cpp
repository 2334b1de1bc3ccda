/*
 * Checks that turning launch at login on writes a desktop entry into the autostart folder and that
 * turning it off removes it. The tests point XDG_CONFIG_HOME or HOME at a temporary folder before
 * they build a LaunchAtLogin, because the entry's place follows from those variables. enable() and
 * disable() then act on that one file, and file_text() and exec_line() read it back for an exact
 * comparison.
 */
#include "launch_at_login.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment_variable.h"
#include "support/temp_dir.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns what follows the first line that begins with "Exec=" (5 characters), or an empty text
// without such a line. A raw line break in the path would end that line early, and the comparison
// would fail.
std::string exec_line(const fs::path& entry) {
  std::istringstream lines(file_text(entry));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Exec=")) return line.substr(5);
  }
  return "";
}

TEST(LaunchAtLoginTest, AnAutostartEntryIsWrittenAndRemoved) {
  test::TempDir config;
  test::ScopedEnvironmentVariable variable("XDG_CONFIG_HOME", config.path().string());
  const LaunchAtLogin launch_at_login("/opt/Mirolet.app/Contents/MacOS/tavrin");
  const fs::path entry = config / "autostart" / "Mirolet.desktop";
  EXPECT_EQ(launch_at_login.entry_path(), entry);
  EXPECT_FALSE(launch_at_login.is_enabled());

  launch_at_login.enable();
  EXPECT_TRUE(launch_at_login.is_enabled());
  EXPECT_EQ(file_text(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Mirolet\n"
            "Comment=Outlook to Google Calendar sync\n"
            "Exec=/opt/Mirolet.app/Contents/MacOS/tavrin\n"
            "Terminal=false\n");
  std::vector<fs::path> left;
  for (const auto& file : fs::directory_iterator(config / "autostart")) left.push_back(file);
  EXPECT_EQ(left, std::vector<fs::path>{entry}) << "no temporary file stays behind";

  // Enabling again has to succeed with the entry already in place, just as the second disable()
  // below must not throw once it is gone.
  launch_at_login.enable();
  EXPECT_TRUE(launch_at_login.is_enabled());
  launch_at_login.disable();
  EXPECT_FALSE(launch_at_login.is_enabled());
  EXPECT_FALSE(fs::exists(entry));
  launch_at_login.disable();
}

TEST(LaunchAtLoginTest, WithoutXdgConfigHomeTheEntryLiesInTheHomeConfigFolder) {
  test::TempDir home;
  test::ScopedEnvironmentVariable home_variable("HOME", home.path().string());
  test::ScopedEnvironmentVariable config("XDG_CONFIG_HOME", "");
  EXPECT_EQ(LaunchAtLogin("/x/tavrin").entry_path(),
            home / ".config" / "autostart" / "Mirolet.desktop");
}

TEST(LaunchAtLoginTest, TheExecutableIsQuotedAsOneArgument) {
  // Two layers of escaping meet here. Inside quotes, a dollar sign, quote or backslash gets a
  // backslash in front, and the desktop file format then doubles every backslash, so one backslash
  // in the path ends up as four. A percent sign would start a field code and is doubled. A line
  // break becomes a backslash and an n, which keeps the value on one line.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Applications/My Apps/Mirolet.app/Contents/MacOS/tavrin",
       R"("/Applications/My Apps/Mirolet.app/Contents/MacOS/tavrin")"},
      {"/home/a/100%/tavrin", "/home/a/100%%/tavrin"},
      {"/home/a/$HOME/tavrin", R"("/home/a/\\$HOME/tavrin")"},
      {"/home/a/say \"hi\"/tavrin", R"("/home/a/say \\"hi\\"/tavrin")"},
      {"/home/a/back\\slash/tavrin", R"("/home/a/back\\\\slash/tavrin")"},
      {"/home/a/line\nExec=evil/tavrin", R"("/home/a/line\nExec=evil/tavrin")"},
  };
  test::TempDir config;
  test::ScopedEnvironmentVariable variable("XDG_CONFIG_HOME", config.path().string());
  for (const auto& [executable, quoted] : cases) {
    const LaunchAtLogin launch_at_login(executable);
    launch_at_login.enable();
    EXPECT_EQ(exec_line(launch_at_login.entry_path()), quoted) << executable;
  }
}

}  // namespace
}  // namespace tavrin
