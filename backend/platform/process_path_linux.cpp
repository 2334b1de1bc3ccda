#include "platform/process_path.h"

#include <filesystem>
#include <system_error>

namespace tavrin {

std::string process_command_path(ProcessRunner&, std::uint32_t pid) {
  std::error_code error;
  const auto path =
      std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace tavrin
