#include "desktop_app_process.h"

#include <signal.h>

#include <fstream>
#include <sstream>

#include "support/backend_process.h"
#include "virtual_display.h"

namespace tavrin::test {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool process_alive(pid_t pid) {
  const std::string status = file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto state = status.find(") ");
  return state != std::string::npos && status[state + 2] != 'Z';
}

DesktopAppProcess::DesktopAppProcess(const VirtualDisplay& display,
                                     const std::filesystem::path& executable,
                                     std::map<std::string, std::string> environment)
    : home_(folder_ / "home"), backend_port_(free_port()), devtools_port_(free_port()) {
  std::filesystem::create_directories(home_);
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> settings = {
      {"DISPLAY", display.name()},
      {"HOME", home_.string()},
      // The app's data directory and autostart entry follow HOME, not the test's own settings.
      {"XDG_DATA_HOME", ""},
      {"XDG_CONFIG_HOME", ""},
      {"TAVRIN_DATA_DIR", ""},
      {"TAVRIN_PORT", std::to_string(backend_port_)},
      {"BROWSER", browser_.program().string()},
      // The simulated Mac's tools (osascript for notifications) come first.
      {"PATH", std::string(TAVRIN_SIM_BIN_DIR) + ":" + (path ? path : "")},
      {"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:" + std::to_string(devtools_port_)},
      // Tests run as root, where Chromium's sandbox cannot start.
      {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
  };
  for (auto& [name, value] : environment) settings[name] = std::move(value);
  pid_ = spawn_process(executable.string(), {}, settings, folder_ / "output");
}

DesktopAppProcess::~DesktopAppProcess() {
  if (exit_status_) return;
  const auto backend = backend_pid();
  ::kill(pid_, SIGKILL);
  test::wait_for_exit(pid_, std::chrono::seconds(10));
  // A killed app leaves its backend to the backend's own watch on its parent; do not wait for it.
  if (backend) ::kill(*backend, SIGKILL);
}

std::string DesktopAppProcess::output() const { return file_text(folder_ / "output"); }

std::optional<pid_t> DesktopAppProcess::backend_pid() const {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::istringstream children(file_text(task.path() / "children"));
    for (pid_t child; children >> child;) {
      const auto exe =
          std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
      if (!error && exe.filename() == "tavrin-backend") return child;
    }
  }
  return std::nullopt;
}

std::optional<int> DesktopAppProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (!exit_status_) exit_status_ = test::wait_for_exit(pid_, timeout);
  return exit_status_;
}

}  // namespace tavrin::test
