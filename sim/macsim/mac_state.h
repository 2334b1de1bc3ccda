// The simulated Mac's state: one JSON file in the simulated home ($HOME/.macsim/state.json) that
// the tools read, and that a few of them change (opening Outlook marks it running). Changes are
// made under a lock on the file and written atomically, so tools run at the same time never lose
// each other's changes.
#pragma once

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

namespace macsim {

// The simulated home: $HOME.
std::filesystem::path simulated_home();
std::filesystem::path state_folder(const std::filesystem::path& home);

// The state, or an empty object when the file does not exist. Throws std::runtime_error when it
// cannot be read.
nlohmann::json load_state(const std::filesystem::path& home);

// Reads the state, lets `change` edit it and writes it back, all under the state's lock.
void update_state(const std::filesystem::path& home, const std::function<void(nlohmann::json&)>& change);

// Whether the Outlook application lies in one of its two places.
bool outlook_installed(const std::filesystem::path& home);

}  // namespace macsim
