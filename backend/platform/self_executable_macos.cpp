#include "platform/self_executable.h"

#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "util/app_error.h"

namespace tavrin {

// The loader's answer may pass through symbolic links, which the canonical form resolves.
std::filesystem::path current_executable_path() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
    throw AppError("Could not find the path of the running program.");
  }
  return std::filesystem::weakly_canonical(buffer.data());
}

}  // namespace tavrin
