// The desktop app started as a user starts it, on a test's display: a home and data folder of its
// own, free ports for its backend and for the DevTools protocol of its web view, a browser that
// only records what it is asked to open, and standard output and error kept in a file. The app
// is killed, and its backend with it, when the test is done.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/recording_browser.h"
#include "support/temp_dir.h"

namespace tavrin::test {

class VirtualDisplay;

class DesktopAppProcess {
 public:
  // `executable`: the app to start; `environment` adds to or replaces the prepared settings.
  DesktopAppProcess(const VirtualDisplay& display, const std::filesystem::path& executable,
                    std::map<std::string, std::string> environment = {});
  ~DesktopAppProcess();
  DesktopAppProcess(const DesktopAppProcess&) = delete;
  DesktopAppProcess& operator=(const DesktopAppProcess&) = delete;

  pid_t pid() const { return pid_; }
  int backend_port() const { return backend_port_; }
  int devtools_port() const { return devtools_port_; }
  const std::filesystem::path& home() const { return home_; }
  const RecordingBrowser& browser() const { return browser_; }
  // What the app wrote to standard output and error so far.
  std::string output() const;

  // The backend child the app started, once there is one.
  std::optional<pid_t> backend_pid() const;
  // The app's exit status (128 + signal when killed), or nothing while it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir folder_;
  std::filesystem::path home_;
  RecordingBrowser browser_;
  int backend_port_;
  int devtools_port_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Whether process `pid` still exists (and is not a zombie).
bool process_alive(pid_t pid);

}  // namespace tavrin::test
