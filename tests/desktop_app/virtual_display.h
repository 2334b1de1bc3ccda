// An X display of a test's own: Xvfb, optionally with trayer as the tray host, and the xdotool
// and close-request tools that act on it as a user would. A missing tool fails the test with a
// hint to run ./dev setup, rather than skipping it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavrin::test {

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class VirtualDisplay {
 public:
  enum class Tray { none, trayer };
  explicit VirtualDisplay(Tray tray);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", the value for DISPLAY.
  const std::string& name() const { return name_; }

  // The ids of the mapped windows whose whole name is `title`.
  std::vector<std::string> visible_windows(const std::string& title) const;
  // The ids of all windows whose whole name is `title`, mapped or not.
  std::vector<std::string> windows(const std::string& title) const;
  std::optional<WindowGeometry> geometry(const std::string& window) const;
  // Clicks `button` (1 left, 3 right) in the middle of `window`.
  void click(const std::string& window, int button) const;
  // Clicks `button` at a point of the screen.
  void click_at(int x, int y, int button) const;
  // Asks `window` to close, as a window manager's close button does (WM_DELETE_WINDOW).
  void request_close(const std::string& window) const;
  // The whole screen as a PNG file.
  void screenshot(const std::string& path) const;

 private:
  void start(Tray tray);
  void start_tray_host();
  std::string xdotool(const std::vector<std::string>& arguments) const;
  std::vector<std::string> search(std::vector<std::string> arguments) const;
  std::vector<std::string> named(const std::vector<std::string>& found,
                                 const std::string& title) const;

  TempDir folder_;
  std::string name_;
  pid_t server_ = -1;
  pid_t tray_host_ = -1;
};

// The program `name` found through PATH; throws when it is not installed.
std::string installed_tool(const std::string& name);

}  // namespace tavrin::test
