// The macOS tools the backend runs, found by their exact paths on macOS (so nothing earlier in
// PATH can stand in for them) and by name through PATH elsewhere (where the simulated Mac's tools
// answer), and the copy-on-write clone of a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/process_runner.h"

namespace tavrin {

enum class MacTool { osascript, defaults, open, pgrep, cp, lsof, ps, kill, tar };

// "/usr/bin/osascript" on macOS, "osascript" elsewhere.
std::string mac_tool_path(MacTool tool);

// Clones `source` to `target` (`cp -c` on macOS, `cp --reflink=auto` elsewhere) and returns what
// the copy did; the caller reads the exit status and standard error.
ProcessResult clone_file(ProcessRunner& runner, const std::filesystem::path& source,
                         const std::filesystem::path& target, std::chrono::milliseconds time_limit);

}  // namespace tavrin
