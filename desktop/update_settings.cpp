/*
 * Gathers the updater's settings from built-in values, the environment and the program's own path.
 * Environment variables can replace the feed address and name a certificate file; the public key
 * comes from the built-in value alone.
 */
#include "update_settings.h"

#include <cstdlib>

#include "app_identity.h"
#include "platform/self_executable.h"

namespace tavrin {
namespace {

std::string setting(const char* variable, const char* built_in) {
  const char* value = std::getenv(variable);
  // A variable that is set but empty counts as unset, so it cannot blank out the built-in value.
  return value && *value ? value : built_in;
}

// The manifest's key of this build's platform.
std::string platform_key() {
#if defined(__APPLE__)
  constexpr const char* kSystem = "darwin";
#else
  constexpr const char* kSystem = "linux";
#endif
#if defined(__aarch64__)
  constexpr const char* kArchitecture = "aarch64";
#else
  constexpr const char* kArchitecture = "x86_64";
#endif
  // Gives "darwin-aarch64" on an ARM Mac, spelled as in the manifest's platform keys.
  return std::string(kSystem) + "-" + kArchitecture;
}

}  // namespace

UpdaterSettings update_settings() {
  UpdaterSettings settings;
  settings.feed_url = setting("TAVRIN_UPDATE_FEED_URL", TAVRIN_UPDATE_FEED_URL);
  settings.public_key = TAVRIN_UPDATE_PUBLIC_KEY;
  settings.ca_file = setting("TAVRIN_UPDATE_CA_FILE", "");
  // …/Mirolet.app/Contents/MacOS/tavrin
  settings.bundle_path = current_executable_path().parent_path().parent_path().parent_path();
  settings.current_version = APP_VERSION;
  settings.platform = platform_key();
  return settings;
}

}  // namespace tavrin
