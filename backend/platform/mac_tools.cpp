#include "platform/mac_tools.h"

namespace tavrin {
namespace {

struct ToolLocation {
  const char* folder;
  const char* name;
};

ToolLocation location_of(MacTool tool) {
  switch (tool) {
    case MacTool::osascript:
      return {"/usr/bin/", "osascript"};
    case MacTool::defaults:
      return {"/usr/bin/", "defaults"};
    case MacTool::open:
      return {"/usr/bin/", "open"};
    case MacTool::pgrep:
      return {"/usr/bin/", "pgrep"};
    case MacTool::cp:
      return {"/bin/", "cp"};
    case MacTool::lsof:
      return {"/usr/sbin/", "lsof"};
    case MacTool::ps:
      return {"/bin/", "ps"};
    case MacTool::kill:
      return {"/bin/", "kill"};
    case MacTool::tar:
      return {"/usr/bin/", "tar"};
  }
  return {"", ""};
}

}  // namespace

std::string mac_tool_path(MacTool tool) {
  const ToolLocation location = location_of(tool);
#if defined(__APPLE__)
  return std::string(location.folder) + location.name;
#else
  return location.name;
#endif
}

ProcessResult clone_file(ProcessRunner& runner, const std::filesystem::path& source,
                         const std::filesystem::path& target, std::chrono::milliseconds time_limit) {
#if defined(__APPLE__)
  const char* clone_option = "-c";
#else
  const char* clone_option = "--reflink=auto";
#endif
  return runner.run({mac_tool_path(MacTool::cp),
                     {clone_option, source.string(), target.string()},
                     {},
                     time_limit});
}

}  // namespace tavrin
