/*
 * Works out the data and asset directories from the environment, with per-user or
 * executable-relative defaults, and creates the private folders. Paths to data files go through
 * data_dir, which creates and restricts the folder before the path is handed out; asset paths
 * create nothing.
 */
#include "paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/self_executable.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::filesystem::path home_folder() {
  std::string home = environment_value("HOME");
  if (home.empty()) {
    // Either the entry or its folder can be null; `home` then stays empty and the next check
    // throws.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) home = entry->pw_dir;
  }
  if (home.empty()) throw AppError("Could not find the home folder of the current user.");
  return home;
}

std::filesystem::path default_data_dir() {
#if defined(__APPLE__)
  return home_folder() / "Library" / "Application Support" / APP_NAME;
#else
  return home_folder() / APP_NAME;
#endif
}

}  // namespace

void make_private_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    throw AppError("Could not create the folder " + folder.string() + ": " + error.message());
  }
  // Needed besides the creation, which leaves an existing folder's mode alone; `replace` also
  // removes group and other bits.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, error);
  if (error) {
    throw AppError("Could not make the folder " + folder.string() + " private: " +
                   error.message());
  }
}

std::filesystem::path expand_home(const std::string& path) {
  if (path == "~") return home_folder();
  // "~name/x" matches neither form and is returned as it stands.
  if (path.starts_with("~/")) return home_folder() / path.substr(2);
  return path;
}

std::filesystem::path data_dir() {
  const std::string configured = environment_value("TAVRIN_DATA_DIR");
  // "~" is expanded before the path is made absolute, since absolute() would take it for a folder
  // name under the working directory.
  const std::filesystem::path folder = configured.empty()
                                           ? default_data_dir()
                                           : std::filesystem::absolute(expand_home(configured));
  make_private_folder(folder);
  return folder;
}

std::filesystem::path data_file(std::string_view name) { return data_dir() / name; }

std::filesystem::path asset_dir() {
  const std::string configured = environment_value("TAVRIN_ASSET_DIR");
  if (!configured.empty()) return std::filesystem::absolute(expand_home(configured));
  // The first parent_path drops the file name, the second the folder: /A/Contents/MacOS/x gives
  // /A/Contents/Resources.
  return current_executable_path().parent_path().parent_path() / "Resources";
}

std::filesystem::path bundle_asset(std::string_view name) { return asset_dir() / name; }

std::filesystem::path get_log_path() {
  static const std::filesystem::path log_folder = data_file("logs");
  // Outside the static's initialisation, so a logs folder deleted while the process runs is
  // created again.
  make_private_folder(log_folder);
  return log_folder / "tavrin.log";
}

}  // namespace tavrin
