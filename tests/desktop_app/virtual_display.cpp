/*
 * Runs an X server and, on request, a tray host as child processes, then points command-line tools
 * at that display to find, measure, click, close and photograph windows. Construction goes through
 * start, which has to learn the display number from the server's log before a tool can be given
 * its DISPLAY value. Window lookups pass from xdotool's search to a comparison of whole titles.
 * The two process ids are shared state: a failed constructor and the destructor both end the
 * children through them.
 */
#include "virtual_display.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/process_runner.h"
#include "desktop_app_process.h"
#include "support/backend_process.h"
#include "support/wait_until.h"

namespace tavrin::test {
namespace {

// Lines with anything besides digits are passed over, so other output in the log does not hide the
// number. A file that cannot be opened gives an empty string, which start takes as "not ready
// yet".
std::string first_line_of_digits(const std::filesystem::path& file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
  }
  return "";
}

std::string log_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Asks with SIGTERM, gives the process five seconds, then kills it and waits again. Ids that were
// not set are -1, and kill would take 0 or a negative id as a group of processes, hence the early
// return.
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!wait_for_exit(pid, std::chrono::seconds(5))) {
    ::kill(pid, SIGKILL);
    wait_for_exit(pid, std::chrono::seconds(5));
  }
}

}  // namespace

// The first executable in PATH order wins. An empty entry, as in "/usr/bin::/bin", is skipped
// instead of being read as the current folder.
std::string installed_tool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error(name + " is not installed; ./dev setup installs it");
}

VirtualDisplay::VirtualDisplay(Tray tray) {
  try {
    start(tray);
  } catch (...) {
    // The destructor does not run for an object that was never made.
    stop(tray_host_);
    stop(server_);
    throw;
  }
}

void VirtualDisplay::start(Tray tray) {
  // Xvfb picks a free display itself and writes its number to the descriptor -displayfd names.
  const auto log = folder_ / "xvfb.log";
  // Descriptor 1 is standard output, so the display number is looked for in the log given here.
  server_ = spawn_process(installed_tool("Xvfb"),
                          {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                          {}, log);
  if (!wait_until([&] { return !first_line_of_digits(log).empty(); }, std::chrono::seconds(20))) {
    throw std::runtime_error("Xvfb did not start");
  }
  // A log line "99" makes the name ":99". From here on the tools can be run, since each of them
  // gets DISPLAY from this field.
  name_ = ":" + first_line_of_digits(log);
  // A loaded machine has seen a client refused right after the number was written: wait until
  // one is taken.
  if (!wait_until([&] { return !xdotool({"getdisplaygeometry"}).empty(); })) {
    throw std::runtime_error("Xvfb took no client on " + name_ + ": " + log_text(log));
  }
  if (tray == Tray::none) return;
  start_tray_host();
}

// trayer has been seen to end at once under heavy load; a tray host that ended is started again.
void VirtualDisplay::start_tray_host() {
  const auto log = folder_ / "trayer.log";
  for (int attempt = 0; attempt < 3; ++attempt) {
    // On the first attempt the id is still -1 and nothing happens. On later ones this ends the
    // host of the attempt before, so that two do not compete for the tray.
    stop(tray_host_);
    tray_host_ = spawn_process(installed_tool("trayer"),
                               {"--edge", "top", "--align", "right", "--widthtype", "request"},
                               {{"DISPLAY", name_}}, log);
    // The wait ends when the panel shows or the process is gone; the second look at the panel
    // tells the two apart, so a dead host leads to the next attempt without sitting out the
    // timeout.
    if (wait_until([&] { return !windows("panel").empty() || !process_alive(tray_host_); }) &&
        !windows("panel").empty()) {
      return;
    }
  }
  throw std::runtime_error("trayer did not start: " + log_text(log));
}

VirtualDisplay::~VirtualDisplay() {
  // The tray host is a client of the server, so it is ended while its display still exists.
  stop(tray_host_);
  stop(server_);
}

// Callers get the standard output alone and judge by it: empty text means no window or no answer.
std::string VirtualDisplay::xdotool(const std::vector<std::string>& arguments) const {
  // The PATH lookup is done once per process and shared by all displays.
  static const std::string program = installed_tool("xdotool");
  return PosixProcessRunner()
      .run({program, arguments, {{"DISPLAY", name_}}, std::chrono::seconds(20)})
      .standard_output;
}

std::vector<std::string> VirtualDisplay::search(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), "search");
  std::istringstream ids(xdotool(arguments));
  std::vector<std::string> found;
  for (std::string id; std::getline(ids, id);) found.push_back(id);
  return found;
}

// xdotool's own name match misses the names Qt gives its tray icon and menu windows, which
// getwindowname reads; so every window is listed and its name compared here.
std::vector<std::string> VirtualDisplay::named(const std::vector<std::string>& found,
                                               const std::string& title) const {
  std::vector<std::string> windows;
  for (const std::string& window : found) {
    // getwindowname ends its output with a line break. Comparing the whole text keeps "panel" from
    // matching "panel 2".
    if (xdotool({"getwindowname", window}) == title + "\n") windows.push_back(window);
  }
  return windows;
}

std::vector<std::string> VirtualDisplay::visible_windows(const std::string& title) const {
  // The empty pattern fits any name, so xdotool lists the windows and the title is compared in
  // named.
  return named(search({"--onlyvisible", "--name", ""}), title);
}

std::vector<std::string> VirtualDisplay::windows(const std::string& title) const {
  return named(search({"--name", ""}), title);
}

// Reads KEY=value lines such as "X=10" and "WIDTH=300"; lines without "=" and other keys are
// ignored.
std::optional<WindowGeometry> VirtualDisplay::geometry(const std::string& window) const {
  std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}));
  WindowGeometry geometry;
  int found = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const int value = std::atoi(line.c_str() + equals + 1);
    if (key == "X") geometry.x = value, ++found;
    if (key == "Y") geometry.y = value, ++found;
    if (key == "WIDTH") geometry.width = value, ++found;
    if (key == "HEIGHT") geometry.height = value, ++found;
  }
  // All four values are needed. A window that is gone yields fewer, and the caller gets no
  // geometry instead of zeros.
  if (found != 4) return std::nullopt;
  return geometry;
}

void VirtualDisplay::click(const std::string& window, int button) const {
  const auto where = geometry(window);
  if (!where) throw std::runtime_error("no window " + window);
  // A window at x 100 with width 40 is clicked at x 120.
  click_at(where->x + where->width / 2, where->y + where->height / 2, button);
}

void VirtualDisplay::click_at(int x, int y, int button) const {
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

void VirtualDisplay::request_close(const std::string& window) const {
  const ProcessResult result = PosixProcessRunner().run(
      {TAVRIN_CLOSE_WINDOW_TOOL, {window}, {{"DISPLAY", name_}}, std::chrono::seconds(10)});
  if (result.exit_status != 0) throw std::runtime_error("close request: " + result.standard_error);
}

void VirtualDisplay::screenshot(const std::string& path) const {
  const ProcessResult result = PosixProcessRunner().run({installed_tool("import"),
                                                         {"-window", "root", path},
                                                         {{"DISPLAY", name_}},
                                                         std::chrono::seconds(20)});
  if (result.exit_status != 0) throw std::runtime_error("import: " + result.standard_error);
}

}  // namespace tavrin::test
