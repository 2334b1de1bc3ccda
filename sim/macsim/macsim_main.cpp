// macsim: the simulated Mac's command-line tools in one program, installed under the names of the
// tools (osascript, defaults, open) and dispatching on the name it was started by. Every tool
// answers from the simulated Mac of the current HOME (see README.md).
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "defaults_tool.h"
#include "mac_state.h"
#include "open_tool.h"
#include "osascript_tool.h"

namespace macsim {
namespace {

// Breaks the clock down in the process's time zone and rebuilds it as a local time that carries no
// zone.
LocalTime local_now() {
  const time_t now = ::time(nullptr);
  tm parts{};
  ::localtime_r(&now, &parts);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 stand for March 2025.
  return std::chrono::local_days{std::chrono::year{parts.tm_year + 1900} /
                                 std::chrono::month{static_cast<unsigned>(parts.tm_mon + 1)} /
                                 parts.tm_mday} +
         std::chrono::hours{parts.tm_hour} + std::chrono::minutes{parts.tm_min} +
         std::chrono::seconds{parts.tm_sec};
}

int finish(const ToolOutcome& outcome) {
  std::cout << outcome.standard_output << std::flush;
  std::cerr << outcome.standard_error << std::flush;
  return outcome.exit_status;
}

// pause() returns after a handled signal, so it is called again in a loop.
[[noreturn]] void wait_until_killed() {
  for (;;) ::pause();
}

// The change leaves the state as it is; update_state() is called for its lock, so that lines from
// tools running at the same time do not mix. The callback must not call update_state() itself, as
// it would wait for the lock its own caller holds.
void log_notification(const std::filesystem::path& home, const Notification& notification) {
  update_state(home, [&](nlohmann::json&) {
    std::ofstream log(state_folder(home) / "notifications.jsonl", std::ios::app);
    log << nlohmann::json{{"title", notification.title}, {"body", notification.body}}.dump() << "\n";
  });
}

int osascript(const std::vector<std::string>& arguments) {
  const std::filesystem::path home = simulated_home();
  const nlohmann::json state = load_state(home);
  const bool installed = outlook_installed(home);
  const ClassicOutlook outlook =
      classic_outlook_from_json(state.value("classic_outlook", nlohmann::json::object()));

  OsascriptMac mac;
  // `mac` holds just a pointer, so `outlook` must outlive the run_osascript() call. Null stands
  // for an Outlook that is not installed, even if the state has calendars.
  mac.outlook = installed ? &outlook : nullptr;
  mac.clock = state.value("clock_24_hour", false) ? ClockStyle::twenty_four_hour
                                                  : ClockStyle::twelve_hour;
  // A "current_date" in the state fixes the clock, which makes answers that depend on the date
  // repeatable.
  mac.now = state.contains("current_date")
                ? parse_local_time(state.at("current_date").get<std::string>())
                : local_now();
  mac.automation_denied = state.value("automation_denied", false);
  mac.outlook_hangs = state.value("outlook_hangs", false);

  const OsascriptOutcome outcome = run_osascript(arguments, mac);
  // Addressing an application starts it, as on a Mac.
  if (outcome.launched_outlook && !state.value("outlook_running", false)) {
    // `state` is the snapshot read at the start. The flag is set on the copy update_state() reads
    // afresh under its lock, so changes other tools made meanwhile survive.
    update_state(home, [](nlohmann::json& changed) { changed["outlook_running"] = true; });
  }
  // This call does not return, so the start of Outlook has to be recorded before it. A run that
  // hangs logs no notification and prints nothing.
  if (outcome.hangs) wait_until_killed();
  if (outcome.notification) log_notification(home, *outcome.notification);
  return finish({outcome.exit_status, outcome.standard_output, outcome.standard_error});
}

int dispatch(const std::string& tool, const std::vector<std::string>& arguments) {
  if (tool == "osascript") return osascript(arguments);
  if (tool == "defaults") return finish(run_defaults(arguments, load_state(simulated_home())));
  if (tool == "open") return finish(run_open(arguments, simulated_home()));
  std::cerr << "macsim: started as " << tool << ", which is not a simulated tool\n";
  return 127;
}

}  // namespace
}  // namespace macsim

// Only the last part of argv[0] selects the tool, so a start as /tmp/bin/open runs "open".
// Exceptions from any tool, BrokenState among them, end here as a message and status 70.
int main(int argc, char** argv) {
  const std::string tool = std::filesystem::path(argv[0]).filename().string();
  try {
    return macsim::dispatch(tool, std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << tool << ": the simulated Mac failed: " << error.what() << "\n";
    return 70;
  }
}
