// The simulated Mac's `open`: `open -a "Microsoft Outlook"` succeeds when Outlook is installed
// (the caller then starts its process) and fails like `open` otherwise.
#pragma once

#include <string>
#include <vector>

#include "tool_outcome.h"

namespace macsim {

// `arguments` without the program name.
ToolOutcome run_open(const std::vector<std::string>& arguments, bool outlook_installed);

}  // namespace macsim
