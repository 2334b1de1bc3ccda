/*
 * Builds a throwaway home by running make-sim-home and lets tests read and edit the JSON files in
 * it. Edits load a whole document, change it in memory and write it all back. SimulatedMacRunner
 * takes the home's HOME and PATH once, at construction, and runs programs with them, so bare
 * program names resolve to the simulated tools first.
 */
#include "support/sim_home.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "outlook_interface.h"

namespace tavrin::test {
namespace {

// Replaces the whole file; the temporary stream closes at the end of the statement, so a reader
// that follows sees the full text.
void write_json(const std::filesystem::path& file, const nlohmann::json& document) {
  std::ofstream(file) << document.dump(2);
}

}  // namespace

// An unopened stream adds nothing, hence ""; the callers that parse the result as JSON then throw.
std::string file_text(const std::filesystem::path& file) {
  std::ifstream stream(file);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

// home_ is built from folder_, which must stay declared before it. The home path is the tool's
// first argument, ahead of the options.
SimHome::SimHome(const std::vector<std::string>& options) : home_(folder_ / "home") {
  std::vector<std::string> arguments{home_.string()};
  arguments.insert(arguments.end(), options.begin(), options.end());
  const ProcessResult made =
      PosixProcessRunner().run({std::string(TAVRIN_SIM_BIN_DIR) + "/make-sim-home", arguments, {}});
  // Throwing here means that no SimHome exists without its files; folder_ is already built and is
  // destroyed on the way out.
  if (made.exit_status != 0) throw std::runtime_error("make-sim-home failed: " + made.standard_error);
}

std::filesystem::path SimHome::app() const { return home_ / outlook::kUserApplicationPath; }

std::filesystem::path SimHome::frameworks() const { return app() / outlook::kFrameworksFolder; }

std::filesystem::path SimHome::store() const {
  return home_ / outlook::kProfileFolder / outlook::kStoreFileName;
}

nlohmann::json SimHome::read_store() const { return nlohmann::json::parse(file_text(store())); }

void SimHome::write_store(const nlohmann::json& store_document) const { write_json(store(), store_document); }

nlohmann::json SimHome::mac_state() const {
  return nlohmann::json::parse(file_text(home_ / ".macsim/state.json"));
}

// Nothing is written if `change` throws; members it leaves alone are kept.
void SimHome::edit_mac_state(const std::function<void(nlohmann::json&)>& change) const {
  nlohmann::json state = mac_state();
  change(state);
  write_json(home_ / ".macsim/state.json", state);
}

// Each line is a JSON document of its own: lines with 2 and 3 give 5. Without a report the loop
// never runs and the sum is 0.
std::int64_t SimHome::apple_events_sent() const {
  std::ifstream report(home_ / ".macsim/apple-events.jsonl");
  std::int64_t sent = 0;
  for (std::string line; std::getline(report, line);) {
    sent += nlohmann::json::parse(line).at("apple_events").get<std::int64_t>();
  }
  return sent;
}

void SimHome::set_framework_settings(const nlohmann::json& changes) const {
  const auto file = app() / outlook::kFrameworkPath / "Resources/HxSimSettings.json";
  nlohmann::json settings = nlohmann::json::parse(file_text(file));
  // Only top-level members are merged; a nested object in `changes` replaces the old one whole.
  settings.update(changes);
  write_json(file, settings);
}

std::vector<std::pair<std::string, std::string>> SimHome::environment() const {
  const char* path = std::getenv("PATH");
  return {{"HOME", home_.string()},
          {"PATH", std::string(TAVRIN_SIM_BIN_DIR) + ":" + (path ? path : "/usr/bin:/bin")}};
}

// posix_spawnp looks a bare name up in this process's PATH, not the child's: look it up in the
// simulated PATH here, as a backend started with it would.
ProcessResult SimulatedMacRunner::run(const ProcessRequest& request) {
  ProcessRequest changed = request;
  changed.environment.insert(changed.environment.begin(), environment_.begin(), environment_.end());
  // A program with a slash is already a path and stays as it is.
  if (changed.program.find('/') == std::string::npos) {
    for (const auto& [name, value] : environment_) {
      if (name != "PATH") continue;
      std::stringstream folders(value);
      for (std::string folder; std::getline(folders, folder, ':');) {
        const auto candidate = std::filesystem::path(folder) / changed.program;
        // The first folder with an executable match wins, so the tools folder at the front of PATH
        // shadows the system's. With no match the bare name is passed on.
        if (::access(candidate.c_str(), X_OK) == 0) {
          changed.program = candidate.string();
          break;
        }
      }
    }
  }
  return real_.run(changed);
}

}  // namespace tavrin::test
