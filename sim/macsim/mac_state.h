// Where the simulated Mac keeps its state in a simulated home, shared by macsim (which answers
// from it) and make-sim-home (which writes it). The layout is in README.md.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace macsim {

inline std::filesystem::path state_file(const std::filesystem::path& home) {
  return home / ".macsim" / "state.json";
}

inline std::filesystem::path current_home() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace macsim
