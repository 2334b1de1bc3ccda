// What the desktop app's suites share about its window: the address of the embedded interface,
// how long the app may take to show something, the window once it is mapped, and screenshots
// kept for a person to look at.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tavrin::test {

class VirtualDisplay;

inline constexpr const char* kInterfaceUrl = "tavrin://localhost/index.html";
inline constexpr auto kAppTimeout = std::chrono::seconds(30);

// An update feed address where nothing answers: the app's update checks fail at once, and
// readably.
std::string unreachable_update_feed();

// The app's main window once it is shown; throws after kAppTimeout.
std::string main_window(const VirtualDisplay& display);

// The whole screen saved as `name`.png in the test output folder; answers the file.
std::filesystem::path save_screenshot(const VirtualDisplay& display, const std::string& name);

}  // namespace tavrin::test
