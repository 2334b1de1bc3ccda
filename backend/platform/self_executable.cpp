/*
 * Asks the system for the running program's path, through the loader on Apple systems and the
 * /proc/self/exe link elsewhere; either failure becomes an AppError.
 */
#include "platform/self_executable.h"

#include <system_error>

#include "util/app_error.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <vector>
#endif

namespace tavrin {

std::filesystem::path current_executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // Given no buffer, the call fails but stores the length it needs in `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    throw AppError("Could not find the path of the running program.");
  }
  return std::filesystem::weakly_canonical(buffer.data());
#else
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw AppError("Could not find the path of the running program: " + error.message());
  return path;
#endif
}

}  // namespace tavrin
