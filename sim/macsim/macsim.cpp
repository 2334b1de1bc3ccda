// macsim: the simulated Mac's command-line tools. One program installed under the names of the
// macOS tools; it tells which tool it is from the name it was started under and answers from the
// simulated Mac's state in the current HOME (README.md).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apple_event_report.h"
#include "classic_outlook.h"
#include "defaults_tool.h"
#include "mac_state.h"
#include "open_tool.h"
#include "osascript_tool.h"

namespace {

using Json = nlohmann::json;
using Arguments = std::vector<std::string>;

Json read_state() { return macsim::read_state(macsim::current_home()); }
Json read_state_without_calendars() {
  return macsim::read_state_without_calendars(macsim::current_home());
}

int finish(const macsim::ToolOutcome& outcome) {
  std::fputs(outcome.standard_output.c_str(), stdout);
  std::fputs(outcome.standard_error.c_str(), stderr);
  return outcome.exit_status;
}

// pgrep [-x] PATTERN: the process ids whose name matches the extended regular expression (the
// whole name with -x), one a line; exit 0 when any matched, 1 when none, 2 for a usage error.
int pgrep(const Arguments& arguments) {
  bool exact = false;
  std::string pattern;
  for (const std::string& argument : arguments) {
    if (argument == "-x") {
      exact = true;
    } else if (argument.starts_with('-')) {
      std::fprintf(stderr, "pgrep: unsupported option %s\n", argument.c_str());
      return 2;
    } else if (pattern.empty()) {
      pattern = argument;
    } else {
      std::fprintf(stderr, "pgrep: only one pattern can be provided\n");
      return 2;
    }
  }
  if (pattern.empty()) {
    std::fprintf(stderr, "pgrep: no matching criteria specified\n");
    return 2;
  }
  std::regex expression;
  try {
    expression = std::regex(pattern, std::regex::extended);
  } catch (const std::regex_error&) {
    std::fprintf(stderr, "pgrep: invalid regular expression\n");
    return 2;
  }
  int matched = 0;
  for (const Json& process : read_state_without_calendars().value("processes", Json::array())) {
    const std::string name = process.value("name", "");
    if (exact ? std::regex_match(name, expression) : std::regex_search(name, expression)) {
      std::printf("%lld\n", process.value("pid", 0LL));
      ++matched;
    }
  }
  return matched > 0 ? 0 : 1;
}

// osascript: runs the scripts the simulated Mac knows (osascript_tool.h) against its classic
// Outlook, records notifications, starts Outlook when a script addresses it, and charges and
// reports the Apple events a script sent (apple_event_report.h).
int osascript(const Arguments& arguments) {
  const auto started = std::chrono::steady_clock::now();
  const std::chrono::milliseconds cost = macsim::apple_event_cost(std::getenv("MACSIM_APPLE_EVENT_MS"));
  const std::filesystem::path home = macsim::current_home();
  const Json state = read_state();
  const macsim::ClassicOutlook outlook =
      macsim::classic_outlook_from_json(state.value("classic_outlook", Json::object()));

  macsim::OsascriptMac mac;
  mac.outlook = macsim::outlook_installed(home) ? &outlook : nullptr;
  mac.clock = state.value("clock_24_hour", false) ? macsim::ClockStyle::twenty_four_hour
                                                  : macsim::ClockStyle::twelve_hour;
  mac.now = state.contains("current_date")
                ? macsim::parse_local_time(state.at("current_date").get<std::string>())
                : macsim::local_now();
  mac.automation_denied = state.value("automation_denied", false);
  mac.outlook_hangs = state.value("outlook_hangs", false);

  const macsim::OsascriptOutcome outcome = macsim::run_osascript(arguments, mac);
  if (outcome.launched_outlook && !macsim::outlook_running(state)) {
    macsim::update_state(home, macsim::start_outlook);
  }
  if (outcome.hangs) {
    for (;;) ::pause();  // until the caller's time limit kills us
  }
  if (outcome.tally) {
    // Outlook answers one Apple event after the other, so their costs add up before the answer.
    std::this_thread::sleep_for(cost * outcome.tally->apple_events);
    macsim::append_apple_event_report(home, *outcome.tally,
                                      std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - started));
  }
  if (outcome.notification) {
    macsim::update_state(home, [&](Json&) {
      std::ofstream(macsim::notification_log(home), std::ios::app)
          << Json{{"title", outcome.notification->title}, {"body", outcome.notification->body}}.dump()
          << '\n';
    });
  }
  return finish({outcome.exit_status, outcome.standard_output, outcome.standard_error});
}

// defaults read DOMAIN KEY: the state's "defaults" (defaults_tool.h).
int defaults(const Arguments& arguments) {
  return finish(macsim::run_defaults(arguments, read_state_without_calendars()));
}

// open -a "Microsoft Outlook": starts Outlook when it is installed (open_tool.h).
int open(const Arguments& arguments) {
  const std::filesystem::path home = macsim::current_home();
  const macsim::ToolOutcome outcome = macsim::run_open(arguments, macsim::outlook_installed(home));
  if (outcome.exit_status == 0) macsim::update_state(home, macsim::start_outlook);
  return finish(outcome);
}

using Tool = std::function<int(const Arguments&)>;

const std::map<std::string, Tool>& tools() {
  static const std::map<std::string, Tool> table = {
      {"pgrep", pgrep}, {"osascript", osascript}, {"defaults", defaults}, {"open", open}};
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  const auto tool = tools().find(name);
  if (tool == tools().end()) {
    std::fprintf(stderr, "macsim: %s is not simulated\n", name.c_str());
    return 1;
  }
  try {
    return tool->second(Arguments(argv + 1, argv + argc));
  } catch (const macsim::BrokenState& error) {
    std::fprintf(stderr, "macsim: %s\n", error.what());
    return 3;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "macsim: the simulated Mac failed: %s\n", error.what());
    return 70;
  }
}
