// SIGINT and SIGTERM as a request to stop the service in an orderly way. The signal handler only
// writes to a pipe; a thread of its own runs the stop outside signal context.
#pragma once

#include <functional>
#include <thread>

namespace tavrin {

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
