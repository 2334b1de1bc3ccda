// Child processes with time limits: the one way the backend runs a program (the macOS tools, the
// New Outlook reader process). Programs get an argument vector, never a shell; standard output and
// error are captured; a program still running at its time limit is killed with its process group
// and reaped, and the call fails. No descriptor of ours leaks into a child and no child is left
// unreaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin {

struct ProcessRequest {
  std::string program;  // a path, or a bare name looked up through PATH
  std::vector<std::string> arguments;
  // Added to (or replacing in) the backend's own environment.
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds time_limit{std::chrono::seconds(30)};
};

struct ProcessResult {
  int exit_status = 0;  // the program's exit status, or 128 + the signal that ended it
  std::string standard_output;
  std::string standard_error;
};

// Abstract so that tests can script answers and inject failures (a refusal, a hang) that cannot be
// produced here for real. Implementations are safe to use from several threads at once.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs the program to its end and returns what it did, whatever its exit status. Throws AppError
  // when it cannot be started, or when it is still running at the time limit (after killing it).
  virtual ProcessResult run(const ProcessRequest& request) = 0;
};

// The real thing, over posix_spawn.
class PosixProcessRunner final : public ProcessRunner {
 public:
  ProcessResult run(const ProcessRequest& request) override;
};

// A long-running child (a service) started with pipes on all three standard descriptors. Its
// output is read continuously and thrown away, except the end of standard error, which tells why
// it ended; a thread of its own reaps it. The time limit does not apply.
class ChildProcess {
 public:
  // Throws AppError when the program cannot be started.
  explicit ChildProcess(const ProcessRequest& request);
  // Closes the child's standard input and lets the child run on.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Asks the child to stop (SIGTERM) unless it has ended, kills it (SIGKILL) if it is still
  // running after `grace`, and returns once it is reaped.
  void stop_and_wait(std::chrono::milliseconds grace);
  // The exit status (128 + signal) once the child has ended and been reaped.
  std::optional<int> exit_status() const;
  // Up to the last 4 KiB the child wrote to standard error; complete once it has ended.
  std::string last_error_text() const;

 private:
  // Shared with the thread that watches the child, which may outlive this handle.
  struct State {
    // Guards the members below. Held while the child is signalled: the child is reaped under it,
    // so a signal never reaches a reused pid.
    std::mutex mutex;
    std::condition_variable ended;  // notified once exit_status is set
    std::optional<int> exit_status;
    std::string last_error_text;
  };

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::shared_ptr<State> state_;
  std::thread watcher_;
};

// Starts `request.program` without waiting for it (a browser, a file opener); a thread of its own
// reaps it when it ends. The time limit does not apply. Throws AppError when it cannot be started.
void start_detached(const ProcessRequest& request);

}  // namespace tavrin
