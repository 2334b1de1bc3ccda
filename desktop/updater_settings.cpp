/*
 * Assembles the updater's settings from constants of the build, two environment variables and the
 * place of the executable. The executable's path is a parameter of the middle step, so the
 * settings can be worked out for a path other than the running program's.
 */
#include "updater_settings.h"

#include <cstdlib>
#include <string>

#include "platform/self_executable.h"
#include "update_build_settings.h"

namespace tavrin {
namespace {

std::string environment_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset and gives the fallback.
  return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

// Looks at the path's text alone: no file is touched and symbolic links are not resolved.
std::filesystem::path bundle_of_executable(const std::filesystem::path& executable) {
  const auto mac_os = executable.parent_path();
  const auto contents = mac_os.parent_path();
  const auto bundle = contents.parent_path();
  if (mac_os.filename() != "MacOS" || contents.filename() != "Contents" ||
      bundle.extension() != ".app") {
    return {};
  }
  return bundle;
}

UpdaterSettings updater_settings_for(const std::filesystem::path& executable) {
  UpdaterSettings settings;
  settings.feed_url = environment_or("TAVRIN_UPDATE_FEED", update_build::feed_url);
  settings.public_key = update_build::public_key;
  settings.ca_file = environment_or("TAVRIN_UPDATE_CA_FILE", "");
  settings.bundle_path = bundle_of_executable(executable);
  settings.current_version = update_build::app_version;
  settings.platform = update_build::platform;
  return settings;
}

UpdaterSettings running_app_updater_settings() {
  return updater_settings_for(current_executable_path());
}

}  // namespace tavrin
