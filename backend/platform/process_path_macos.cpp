#include "platform/process_path.h"

#include "platform/mac_tools.h"
#include "platform/process_runner.h"
#include "util/strings.h"

namespace tavrin {

std::string process_command_path(ProcessRunner& runner, std::uint32_t pid) {
  const ProcessResult result = runner.run(
      {mac_tool_path(MacTool::ps), {"-p", std::to_string(pid), "-o", "comm="}, {},
       std::chrono::seconds(10)});
  if (result.exit_status != 0) return "";
  return std::string(trim(result.standard_output));
}

}  // namespace tavrin
