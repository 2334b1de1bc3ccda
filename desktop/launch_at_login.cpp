#include "launch_at_login.h"

#include <system_error>
#include <utility>

#include "util/app_error.h"

namespace tavrin {

LaunchAtLogin::LaunchAtLogin(std::filesystem::path executable)
    : executable_(std::move(executable)) {}

bool LaunchAtLogin::is_enabled() const {
  std::error_code error;
  return std::filesystem::is_regular_file(entry_path(), error);
}

void LaunchAtLogin::disable() const {
  const std::filesystem::path entry = entry_path();
  std::error_code error;
  std::filesystem::remove(entry, error);
  if (error) {
    throw AppError::internal("Could not remove " + entry.string() + ": " + error.message());
  }
}

}  // namespace tavrin
