// The desktop app's hold on its backend service: starts it with a fresh API token, remembers the
// running child, stops it, and recovers from a backend of an earlier launch that still holds the
// service port.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data_storage.h"
#include "platform/stop_signals.h"

namespace tavrin {

class ChildProcess;
class ProcessRunner;

inline constexpr int DEFAULT_SERVICE_PORT = 8765;
// How long stop_backend lets the backend end in order before it kills it: the backend's own bound,
// and a moment for its process to go.
inline constexpr std::chrono::milliseconds BACKEND_STOP_WAIT =
    SERVICE_STOP_BOUND + std::chrono::seconds(1);

// The service port: TAVRIN_PORT when set to a port (a development setting that moves the
// supervisor, its probe, its port inspection and the backend together), else 8765.
int service_port();

// The process ids in `lsof -Fp` output: every line "p" + an unsigned 32-bit number (a leading "+"
// accepted), in order, duplicates kept; other lines are skipped.
std::vector<std::uint32_t> parse_listener_process_ids(std::string_view lsof_output);

// The ids of the processes listening on TCP `port`. Throws AppError with a sentence for the user.
std::vector<std::uint32_t> port_listener_process_ids(ProcessRunner& runner, int port);

// One health probe of the service on 127.0.0.1:`port`: true only for an HTTP/1.1 200 answer whose
// body is a JSON object with "ok": true and the integer "protocol_version": 4.
bool probe_backend_ready(int port);

struct SupervisorSettings {
  std::filesystem::path backend_executable;
  // Finds the data directory handed to the backend; throws when it cannot be found.
  std::function<std::filesystem::path()> find_data_directory = application_data_directory;
  // Readies the data directory before each start; throws when that fails.
  std::function<void(const std::filesystem::path&)> prepare_data_directory = prepare_data_storage;
  int port = service_port();
  std::chrono::milliseconds readiness_deadline{std::chrono::seconds(45)};
  std::chrono::milliseconds stop_wait = BACKEND_STOP_WAIT;
};

// The backend executable beside the running executable, in the bundle's Contents/MacOS. Throws
// AppError with a sentence for the user when the running executable cannot be located.
std::filesystem::path bundled_backend_executable();

// A started backend and the API token of its launch.
struct BackendLaunch {
  std::unique_ptr<ChildProcess> child;
  std::string token;
};

class BackendSupervisor {
 public:
  BackendSupervisor(ProcessRunner& runner, SupervisorSettings settings);
  // Lets go of the tracked backend without stopping it: the backend ends itself when this
  // process is gone.
  ~BackendSupervisor();
  BackendSupervisor(const BackendSupervisor&) = delete;
  BackendSupervisor& operator=(const BackendSupervisor&) = delete;

  // Starts a backend and returns at once, without waiting for it to answer. Throws AppError.
  BackendLaunch spawn_backend();
  // Keeps `launch` as the current backend; a backend kept before is let go, not stopped.
  void track_backend(BackendLaunch launch);
  // Stops the current backend, if any, and returns once it is gone. The backend is asked first
  // (SIGTERM), so that a sync in progress ends in order with what it wrote recorded; it is killed
  // only when it still runs after `stop_wait`.
  void stop_backend();
  // The API token of the current backend, or "" when none is tracked.
  std::string current_token() const;
  // Stops this instance's backend and any stale backend of this bundle that holds the port,
  // starts a fresh backend and waits until it answers. One restart runs at a time; a second
  // waits for the first and then runs. Throws AppError with a sentence for the user.
  void restart_stale_backend_sync();

 private:
  void stop_stale_listeners();
  void wait_until_gone(const std::vector<std::uint32_t>& stopped);
  void wait_until_ready();

  ProcessRunner& runner_;
  const SupervisorSettings settings_;
  // Held for a whole restart, so that two restarts never stop each other's new backend. Taken
  // before `launch_mutex_`.
  std::mutex restart_mutex_;
  // Guards `launch_`; held only to take out or replace it, never while waiting on a process.
  mutable std::mutex launch_mutex_;
  BackendLaunch launch_;
};

}  // namespace tavrin
