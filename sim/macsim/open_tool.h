// The simulated Mac's `open`: `open -a "Microsoft Outlook"` starts the simulated Outlook (marks
// it running in the state) when it is installed, and fails like `open` otherwise.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tool_outcome.h"

namespace macsim {

// `arguments` without the program name.
ToolOutcome run_open(const std::vector<std::string>& arguments, const std::filesystem::path& home);

}  // namespace macsim
