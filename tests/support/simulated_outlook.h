// Outlook as the service builds it (the classic reader, the New Outlook snapshot with its reader
// process) over a simulated home made by make-sim-home, with the simulated Mac's state at hand.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "outlook_calendar.h"
#include "outlook_native.h"
#include "platform/process_runner.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"

namespace tavrin::test {

// Runs programs in the simulated home with every time limit cut to `cap`, so that a hang is seen
// quickly; what was asked for is kept for the test to check. Not thread-safe.
class CappedRunner final : public ProcessRunner {
 public:
  explicit CappedRunner(const SimHome& home) : mac_(home) {}

  ProcessResult run(const ProcessRequest& request) override;
  bool ran(const std::string& program) const;

  std::chrono::milliseconds cap = std::chrono::seconds(20);
  std::vector<ProcessRequest> requests;

 private:
  SimulatedMacRunner mac_;
};

struct SimulatedOutlook {
  // make-sim-home's options, for example {"--client", "legacy"}.
  explicit SimulatedOutlook(const std::vector<std::string>& options);

  // Changes $HOME/.macsim/state.json (documented in sim/macsim/README.md).
  void edit_state(const std::function<void(nlohmann::json&)>& change) const;
  nlohmann::json state() const;

  SimHome home;
  TempDir temp;
  CappedRunner runner{home};
  OutlookNative snapshot;
  SnapshotCalendarSource native{snapshot};
  OutlookCalendar outlook{runner, native, home.path()};

 private:
  NativePlatform platform();
};

}  // namespace tavrin::test
