// What one run of a simulated tool prints and how it ends.
#pragma once

#include <string>

namespace macsim {

struct ToolOutcome {
  int exit_status = 0;
  std::string standard_output;
  std::string standard_error;
};

}  // namespace macsim
