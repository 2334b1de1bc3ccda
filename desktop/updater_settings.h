// The updater's settings for the running app: the feed, key, platform and version fixed by the
// build, the bundle found from the running program, and two development settings that point the
// feed and its trusted certificate authorities at a local test server. The signing key never comes
// from the environment.
#pragma once

#include <filesystem>

#include "updater.h"

namespace tavrin {

// "…/Mirolet.app" for "…/Mirolet.app/Contents/MacOS/tavrin"; empty for a program that is not in
// an application bundle's Contents/MacOS.
std::filesystem::path bundle_of_executable(const std::filesystem::path& executable);

// The build's settings with the bundle of `executable`, the feed from TAVRIN_UPDATE_FEED and the
// CA file from TAVRIN_UPDATE_CA_FILE when those are set.
UpdaterSettings updater_settings_for(const std::filesystem::path& executable);

// updater_settings_for the running program. Throws AppError when its path cannot be found.
UpdaterSettings running_app_updater_settings();

}  // namespace tavrin
