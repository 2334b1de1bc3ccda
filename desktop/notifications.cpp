#include "notifications.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/mac_tools.h"
#include "platform/process_runner.h"

namespace tavrin {
namespace {

// A notification that takes longer than this is not coming; the interpreter is killed.
constexpr std::chrono::seconds NOTIFICATION_TIME_LIMIT{30};

ProcessRequest notification_request(std::string title, std::string body) {
  return {mac_tool_path(MacTool::osascript),
          {"-e", "on run argv", "-e",
           "display notification (item 1 of argv) with title (item 2 of argv)", "-e", "end run",
           std::move(body), std::move(title)},
          {},
          NOTIFICATION_TIME_LIMIT};
}

void post_notification(const ProcessRequest& request) {
  try {
    PosixProcessRunner().run(request);
  } catch (const std::exception&) {
    // A notification that cannot be shown is not worth more than the missing banner itself.
  }
}

}  // namespace

void os_notify(std::string title, std::string body) {
  try {
    std::thread(post_notification, notification_request(std::move(title), std::move(body)))
        .detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Could not start a thread for a notification: %s\n", error.what());
  }
}

}  // namespace tavrin
