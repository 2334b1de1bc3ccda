// SIGINT and SIGTERM as a request to stop the service in an orderly way. The signal handler only
// writes to a pipe; a thread of its own runs the stop outside signal context.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavrin {

// How long the service takes at most from a stop signal to its end. A sync in progress ends
// within about a second, its Google request in flight cut short, and the scheduler waits no longer
// than this for its own; the desktop app gives its backend this long before it kills it.
inline constexpr std::chrono::seconds SERVICE_STOP_BOUND{6};

class StopSignals {
 public:
  // From now until destruction, the first SIGINT or SIGTERM runs `stop` on the watcher thread.
  explicit StopSignals(std::function<void()> stop);
  // Restores the default handlers and ends the watcher thread.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  std::thread watcher_;
};

}  // namespace tavrin
