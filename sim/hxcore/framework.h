// The stand-in's HxCore: the classes the reader uses (HxCore, HxGlobalDefaultPreferences,
// HxSyncPreferences, HxStartBootPerformanceScenarioArgs), initialisation on a data folder with the
// checks that the reader hands it nothing to sign in, reach the network or migrate with, the
// knobs of HxSimSettings.json, and the journal of what the reader sent (README.md).
#pragma once

#include <string>

#include "runtime.h"

namespace hxsim {

// Loads the bundle at `path`: it must be the folder of this very binary, and its folder must be
// on DYLD_FRAMEWORK_PATH, as on a Mac where the companion frameworks load from there. Installs the
// HxCore classes once. Throws Raised saying why it does not load.
void load_bundle(World& world, const std::string& path);

// Writes a line to the journal (kept in memory until HxCore knows its data folder).
void journal(const std::string& line);

}  // namespace hxsim
