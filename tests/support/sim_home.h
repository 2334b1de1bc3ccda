// A simulated home made by make-sim-home (the Outlook application with the stand-in framework,
// New Outlook's store with sample calendars, the simulated Mac's state), the files tests edit in
// it, and a process runner that runs programs as a backend started in that home would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/process_runner.h"
#include "support/temp_dir.h"

namespace tavrin::test {

class SimHome {
 public:
  // make-sim-home's options, for example {"--client", "new", "--not-running"}.
  explicit SimHome(const std::vector<std::string>& options = {"--client", "new"});

  const std::filesystem::path& path() const { return home_; }
  std::filesystem::path app() const;         // the Outlook application bundle
  std::filesystem::path frameworks() const;  // its Contents/Frameworks
  std::filesystem::path store() const;       // New Outlook's HxStore.hxd

  nlohmann::json read_store() const;
  void write_store(const nlohmann::json& store) const;
  // The simulated Mac's state, $HOME/.macsim/state.json (sim/macsim/README.md), and a change to it.
  nlohmann::json mac_state() const;
  void edit_mac_state(const std::function<void(nlohmann::json&)>& change) const;
  // The Apple events the simulated osascript has sent to Outlook in this home so far, summed over
  // its report $HOME/.macsim/apple-events.jsonl (sim/macsim/README.md).
  std::int64_t apple_events_sent() const;
  // Merges `changes` into the stand-in framework's HxSimSettings.json.
  void set_framework_settings(const nlohmann::json& changes) const;

  // HOME set to the home and the simulated Mac's tools first in PATH.
  std::vector<std::pair<std::string, std::string>> environment() const;

 private:
  TempDir folder_;
  std::filesystem::path home_;
};

// Forwards to the real runner with the simulated home's environment added to every request.
class SimulatedMacRunner final : public ProcessRunner {
 public:
  explicit SimulatedMacRunner(const SimHome& home) : environment_(home.environment()) {}

  ProcessResult run(const ProcessRequest& request) override;

 private:
  PosixProcessRunner real_;
  std::vector<std::pair<std::string, std::string>> environment_;
};

// Reads a whole file; "" when it does not exist.
std::string file_text(const std::filesystem::path& file);

}  // namespace tavrin::test
