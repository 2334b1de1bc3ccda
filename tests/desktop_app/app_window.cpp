#include "app_window.h"

#include <iostream>
#include <stdexcept>
#include <vector>

#include "support/backend_process.h"
#include "support/wait_until.h"
#include "virtual_display.h"

namespace tavrin::test {

std::string unreachable_update_feed() {
  return "https://127.0.0.1:" + std::to_string(free_port()) + "/releases/latest.json";
}

std::string main_window(const VirtualDisplay& display) {
  std::vector<std::string> windows;
  wait_until([&] { return !(windows = display.visible_windows("Sennaro")).empty(); }, kAppTimeout);
  if (windows.empty()) throw std::runtime_error("the window is not shown");
  return windows.front();
}

std::filesystem::path save_screenshot(const VirtualDisplay& display, const std::string& name) {
  const std::filesystem::path shot = std::filesystem::path(TAVRIN_TEST_OUTPUT_DIR) / (name + ".png");
  std::filesystem::create_directories(shot.parent_path());
  display.screenshot(shot.string());
  std::cout << "Screenshot of the window: " << shot.string() << "\n";
  return shot;
}

}  // namespace tavrin::test
