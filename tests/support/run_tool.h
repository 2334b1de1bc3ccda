// Running a command-line tool that a test needs to make its fixtures (openssl, minisign, tar), with
// a time limit, and failing loudly when it fails.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace tavrin::test {

// Throws std::runtime_error with the tool's standard error when it ends with a failure status.
inline void run_tool(const std::string& program, std::vector<std::string> arguments) {
  const ProcessResult result =
      PosixProcessRunner().run({program, std::move(arguments), {}, std::chrono::seconds(30)});
  if (result.exit_status != 0) {
    throw std::runtime_error(program + " failed: " + result.standard_error);
  }
}

}  // namespace tavrin::test
