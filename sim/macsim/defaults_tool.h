// The simulated Mac's `defaults`: reads one preference key of the state's "defaults", printed
// as macOS prints it (booleans as 1 and 0), and fails like `defaults` for a key that is not there.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tool_outcome.h"

namespace macsim {

// `arguments` without the program name: "read", the domain and the key.
ToolOutcome run_defaults(const std::vector<std::string>& arguments, const nlohmann::json& state);

}  // namespace macsim
