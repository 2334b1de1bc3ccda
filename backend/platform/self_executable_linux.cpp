/*
 * Reads the /proc/self/exe link, which the kernel points at the running program's file; a failed
 * read becomes an AppError.
 */
#include "platform/self_executable.h"

#include <system_error>

#include "util/app_error.h"

namespace tavrin {

std::filesystem::path current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw AppError("Could not find the path of the running program: " + error.message());
  return path;
}

}  // namespace tavrin
