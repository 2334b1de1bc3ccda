/*
 * Checks that a command name and its JSON arguments are let through only if they match what the
 * command declares. A refused call throws an AppError whose whole message is compared, so a change
 * of wording has to be made here too. An accepted call comes back with its command as an enum
 * value and its arguments readable by type.
 */
#include "command_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/app_error.h"

namespace tavrin {
namespace {

struct Refusal {
  std::string command;
  std::string arguments;
  std::string error;
};

// Nothing is converted: for a boolean the string "false", 0 and null are all refused. Command
// names are case-sensitive, and an argument too many is refused just like a missing one, even when
// the declared ones are right. The argument text must be a JSON object, also for a command that
// takes no arguments.
TEST(CommandTableTest, RefusesCallsThatDoNotMatchTheDeclaredArguments) {
  const std::vector<Refusal> cases = {
      {"run_shell", "{}",
       "The desktop app refused the command run_shell: it is not a command of the desktop app."},
      {"Show_Main_Window", "{}",
       "The desktop app refused the command Show_Main_Window: it is not a command of the desktop "
       "app."},
      {"set_keep_running", R"({"enabled": "false"})",
       "The desktop app refused the command set_keep_running: \"enabled\" must be a boolean."},
      {"set_keep_running", R"({"enabled": 0})",
       "The desktop app refused the command set_keep_running: \"enabled\" must be a boolean."},
      {"set_keep_running", R"({"enabled": null})",
       "The desktop app refused the command set_keep_running: \"enabled\" must be a boolean."},
      {"set_keep_running", "{}",
       "The desktop app refused the command set_keep_running: the argument \"enabled\" is "
       "missing."},
      {"set_dock_visible", R"({"visible": true, "enabled": true})",
       "The desktop app refused the command set_dock_visible: \"enabled\" is not one of its "
       "arguments."},
      {"os_notify", R"({"title": "Done"})",
       "The desktop app refused the command os_notify: the argument \"body\" is missing."},
      {"os_notify", R"({"title": "Done", "body": ["a"]})",
       "The desktop app refused the command os_notify: \"body\" must be a string."},
      {"open_url", R"({"url": {"href": "https://example.com"}})",
       "The desktop app refused the command open_url: \"url\" must be a string."},
      {"quit_app", R"({"now": true})",
       "The desktop app refused the command quit_app: \"now\" is not one of its arguments."},
      {"quit_app", "[]",
       "The desktop app refused the command quit_app: its arguments must be one JSON object."},
      {"quit_app", "null",
       "The desktop app refused the command quit_app: its arguments must be one JSON object."},
      {"quit_app", "{\"",
       "The desktop app refused the command quit_app: its arguments must be one JSON object."},
      {"quit_app", "",
       "The desktop app refused the command quit_app: its arguments must be one JSON object."},
  };
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.command + " " + refusal.arguments);
    // The failure is recorded only if the check returns. An exception of another type is not
    // caught here and fails the test through the framework.
    try {
      check_command_call(refusal.command, refusal.arguments);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& error) {
      EXPECT_EQ(error.what(), refusal.error);
    }
  }
}

TEST(CommandTableTest, AcceptedCallsCarryTheirTypedArguments) {
  const CommandCall keep = check_command_call("set_keep_running", R"({"enabled": false})");
  EXPECT_EQ(keep.command, Command::set_keep_running);
  EXPECT_FALSE(keep.boolean("enabled"));

  // The arguments stand in another order than in the refused calls, which makes no difference. The
  // empty title is present, so it is accepted and not reported as missing.
  const CommandCall notify =
      check_command_call("os_notify", R"({"body": "3 events copied", "title": ""})");
  EXPECT_EQ(notify.command, Command::os_notify);
  EXPECT_EQ(notify.text("title"), "");
  EXPECT_EQ(notify.text("body"), "3 events copied");

  EXPECT_EQ(check_command_call("update_download_and_install", "{}").command,
            Command::update_download_and_install);
  EXPECT_TRUE(check_command_call("backend_connection", "{}").arguments.empty());
}

}  // namespace
}  // namespace tavrin
