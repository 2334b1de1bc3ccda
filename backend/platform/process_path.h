// The command path of a running process, by which the desktop app recognises a backend of its own
// bundle. The systems tell it differently: macOS's ps prints the full path, Linux's only a short
// name, so there it comes from /proc.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin {

class ProcessRunner;

// The process's executable path, or "" when the process is gone or may not be inspected. Throws
// AppError when the inspecting tool cannot be run.
std::string process_command_path(ProcessRunner& runner, std::uint32_t pid);

}  // namespace tavrin
