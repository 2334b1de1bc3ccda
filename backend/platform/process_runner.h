// Child processes with time limits: the one way the backend runs a program (the macOS tools, the
// New Outlook reader process). Programs get an argument vector, never a shell; standard output and
// error are captured; a program still running at its time limit is killed with its process group
// and reaped, and the call fails. No descriptor of ours leaks into a child and no child is left
// unreaped.
#pragma once

#include <chrono>
#include <string>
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

// Starts `request.program` without waiting for it (a browser, a file opener); a thread of its own
// reaps it when it ends. The time limit does not apply. Throws AppError when it cannot be started.
void start_detached(const ProcessRequest& request);

}  // namespace tavrin
