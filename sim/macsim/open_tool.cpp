/*
 * Judges a simulated `open` from its arguments alone and starts nothing itself; any shape but `-a
 * NAME` is answered as a missing file named by the last argument.
 */
#include "open_tool.h"

namespace macsim {

ToolOutcome run_open(const std::vector<std::string>& arguments, bool outlook_installed) {
  if (arguments.size() != 2 || arguments[0] != "-a") {
    const std::string target = arguments.empty() ? "" : arguments.back();
    return {1, "", "The file " + target + " does not exist.\n"};
  }
  const std::string& application = arguments[1];
  if (application != "Microsoft Outlook" || !outlook_installed) {
    return {1, "", "Unable to find application named '" + application + "'\n"};
  }
  return {};
}

}  // namespace macsim
