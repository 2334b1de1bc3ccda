/*
 * Switches login start on and off by creating or deleting one file, whose place and content come
 * from the platform's entry_path and entry_text; the file is the only record of the setting here.
 */
#include "launch_at_login.h"

#include <system_error>
#include <utility>

#include "util/app_error.h"
#include "util/atomic_file.h"

namespace tavrin {

LaunchAtLogin::LaunchAtLogin(std::filesystem::path executable)
    : executable_(std::move(executable)) {}

bool LaunchAtLogin::is_enabled() const {
  std::error_code error;
  // With an error argument, a path that cannot be examined yields false instead of an exception.
  return std::filesystem::is_regular_file(entry_path(), error);
}

void LaunchAtLogin::enable() const {
  const std::filesystem::path entry = entry_path();
  // A missing folder shows up as the write's error, which names the file.
  std::error_code ignored;
  std::filesystem::create_directories(entry.parent_path(), ignored);
  write_file_atomically(entry, entry_text());
}

void LaunchAtLogin::disable() const {
  const std::filesystem::path entry = entry_path();
  std::error_code error;
  // A file that is already gone leaves `error` clear, so disabling twice succeeds.
  std::filesystem::remove(entry, error);
  if (error) {
    throw AppError::internal("Could not remove " + entry.string() + ": " + error.message());
  }
}

}  // namespace tavrin
