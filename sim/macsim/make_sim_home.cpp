// make-sim-home: lays out a simulated home for tests and the demo: the Outlook application where
// a Mac has it, the simulated Mac's state with Outlook's preferences, and sample classic Outlook
// calendars dated relative to today.
//
//   make-sim-home DIR [--client legacy|new] [--not-running] [--not-installed]
#include <time.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "classic_samples.h"
#include "mac_state.h"

namespace macsim {
namespace {

struct Options {
  std::filesystem::path home;
  std::string client = "legacy";
  bool running = true;
  bool installed = true;
};

int usage() {
  std::cerr << "usage: make-sim-home DIR [--client legacy|new] [--not-running] [--not-installed]\n";
  return 2;
}

std::chrono::local_days today() {
  const time_t now = ::time(nullptr);
  tm parts{};
  ::localtime_r(&now, &parts);
  return std::chrono::local_days{std::chrono::year{parts.tm_year + 1900} /
                                 std::chrono::month{static_cast<unsigned>(parts.tm_mon + 1)} /
                                 parts.tm_mday};
}

// The zone name the samples' iCalendar texts carry: TZ when it names one, else the system's.
std::string zone_name() {
  if (const char* tz = std::getenv("TZ"); tz && *tz && *tz != ':' ) return tz;
  std::ifstream file("/etc/timezone");
  std::string name;
  if (std::getline(file, name) && !name.empty()) return name;
  return "UTC";
}

void make_home(const Options& options) {
  std::filesystem::create_directories(options.home);
  if (options.installed) {
    std::filesystem::create_directories(options.home / "Applications/Microsoft Outlook.app");
  }
  update_state(options.home, [&](nlohmann::json& state) {
    state["preferences"]["com.microsoft.Outlook"]["RunningNewOutlook"] = options.client == "new";
    state["outlook_running"] = options.installed && options.running;
    state["classic_outlook"] = to_json(sample_classic_outlook(today(), zone_name()));
  });
}

}  // namespace
}  // namespace macsim

int main(int argc, char** argv) {
  macsim::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--client" && i + 1 < argc) {
      options.client = argv[++i];
      if (options.client != "legacy" && options.client != "new") return macsim::usage();
    } else if (argument == "--not-running") {
      options.running = false;
    } else if (argument == "--not-installed") {
      options.installed = false;
    } else if (options.home.empty() && !argument.starts_with("-")) {
      options.home = argument;
    } else {
      return macsim::usage();
    }
  }
  if (options.home.empty()) return macsim::usage();
  try {
    macsim::make_home(options);
  } catch (const std::exception& error) {
    std::cerr << "make-sim-home: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
