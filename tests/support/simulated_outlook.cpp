/*
 * Joins the simulated home to the Outlook readers. CappedRunner logs each request and shortens its
 * time limit before running it, and platform() points the native reader at that runner, the home
 * and a temporary folder.
 */
#include "support/simulated_outlook.h"

#include <algorithm>

namespace tavrin::test {

ProcessResult CappedRunner::run(const ProcessRequest& request) {
  // Stored before capping, so tests see the limit asked for.
  requests.push_back(request);
  ProcessRequest capped = request;
  // With a 20 s cap, 60 s becomes 20 s and 5 s stays.
  capped.time_limit = std::min(request.time_limit, cap);
  return mac_.run(capped);
}

bool CappedRunner::ran(const std::string& program) const {
  return std::any_of(requests.begin(), requests.end(),
                     [&](const ProcessRequest& request) { return request.program == program; });
}

// platform() uses home, temp and runner, so they must be declared before snapshot.
SimulatedOutlook::SimulatedOutlook(const std::vector<std::string>& options)
    : home(options), snapshot(platform()) {}

NativePlatform SimulatedOutlook::platform() {
  NativePlatform platform = real_native_platform(runner);
  platform.home = home.path();
  platform.reader_executable = TAVRIN_BACKEND_EXE;
  platform.temp_root = temp.path();
  return platform;
}

void SimulatedOutlook::edit_state(const std::function<void(nlohmann::json&)>& change) const {
  home.edit_mac_state(change);
}

nlohmann::json SimulatedOutlook::state() const { return home.mac_state(); }

}  // namespace tavrin::test
