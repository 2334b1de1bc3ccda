// The command line and environment of tavrin-backend's service role, and the switch that selects
// the reader-process role instead.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct BackendOptions {
  int port = 0;
  std::optional<std::string> token;           // none: the token check is off
  std::optional<std::int64_t> parent_pid;     // none: no parent watch
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// True when "--native-reader" stands anywhere among the arguments (program name excluded).
bool wants_native_reader(const std::vector<std::string>& arguments);

// --port, --token and --parent-pid, each with its value as the next argument or after "=";
// defaults from TAVRIN_PORT (else 8765) and TAVRIN_API_TOKEN. Throws AppError with the reason
// for an unknown option, a missing value, a value that is not an integer or a non-integer
// TAVRIN_PORT.
BackendOptions parse_command_line(const std::vector<std::string>& arguments,
                                  const EnvironmentLookup& environment);

// The usage text printed with a command-line error.
std::string usage_text();

}  // namespace tavrin
