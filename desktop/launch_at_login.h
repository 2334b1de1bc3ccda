// Launch at login: the per-user entry through which the system starts the app, without extra
// arguments, when the user logs in. On macOS a launch agent in ~/Library/LaunchAgents; elsewhere
// an XDG autostart entry. Whether it is on is the web interface's setting; this only writes,
// removes and finds the entry.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin {

class LaunchAtLogin {
 public:
  // `executable`: the app's own executable, the program the entry starts.
  explicit LaunchAtLogin(std::filesystem::path executable);

  // The entry's file, found from HOME (and XDG_CONFIG_HOME outside macOS) at each call.
  std::filesystem::path entry_path() const;
  bool is_enabled() const;
  // Writes the entry atomically. Throws AppError naming the file on failure.
  void enable() const;
  // Removes the entry; without one, does nothing. Throws AppError naming the file on failure.
  void disable() const;

 private:
  // The entry's content, in the platform's format.
  std::string entry_text() const;

  std::filesystem::path executable_;
};

}  // namespace tavrin
