/*
 * Stands in for a browser with a shell script that appends its first argument to a file in a
 * temporary folder. The file is the only link between the script's process and the test: opened()
 * and wait_for_opened() read it afresh each time. The addresses they return can then be passed to
 * refuse() or approve() to finish the sign-in.
 */
#include "support/recording_browser.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "platform/process_runner.h"

namespace tavrin::test {
namespace {

// The pattern needs a capture group, since the first group is what comes back.
std::string query_member(const std::string& url, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(url, match, std::regex(pattern))) {
    throw std::runtime_error("no " + pattern + " in " + url);
  }
  return match[1].str();
}

}  // namespace

RecordingBrowser::RecordingBrowser() {
  const auto script = program();
  // The address is an argument to printf and not its format, so its percent escapes are logged
  // untouched.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (folder_ / "opened").string()
                        << "'\n";
  ::chmod(script.c_str(), 0700);
}

std::vector<std::string> RecordingBrowser::opened() const {
  // Before the first opening the file does not exist, and the result is an empty list.
  std::ifstream file(folder_ / "opened");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::string RecordingBrowser::wait_for_opened(std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto lines = opened();
    // Later addresses may already be there; the one asked for is returned, not the newest.
    if (lines.size() >= count) return lines[count - 1];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("the browser was not opened " + std::to_string(count) + " times");
}

void RecordingBrowser::refuse(const std::string& url) {
  // The redirect address is http://localhost:PORT/, percent-encoded in the query.
  const int port = std::stoi(query_member(url, "redirect_uri=http%3A%2F%2Flocalhost%3A([0-9]+)"));
  // The listener's own state is sent back with the error, as an OAuth redirect would do.
  const std::string state = query_member(url, "[?&]state=([0-9a-f]+)");
  httplib::Client listener("127.0.0.1", port);
  const auto answer = listener.Get("/?state=" + state + "&error=access_denied");
  if (!answer || answer->status != 200)
    throw std::runtime_error("the sign-in did not take the refusal");
}

void RecordingBrowser::approve(const std::string& url) {
  const ProcessResult browser = PosixProcessRunner().run(
      {std::string(TAVRIN_SIM_BIN_DIR) + "/fake-browser", {url}, {}, std::chrono::seconds(20)});
  if (browser.exit_status != 0) throw std::runtime_error("fake-browser: " + browser.standard_error);
}

}  // namespace tavrin::test
