// fake-google: a local stand-in for Google's OAuth service and Calendar API v3. Prints its base
// address as the first line of its output, then serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <future>
#include <optional>
#include <string>

#include "fake_google_server.h"
#include "platform/parent_watch.h"
#include "platform/stop_signals.h"
#include "util/strings.h"

namespace {

constexpr const char* kUsage =
    "usage: fake-google [--port PORT] [--parent-pid PID]\n"
    "  PORT 0, the default, picks a free one; with PID, the service ends when that process does.\n";

struct Options {
  int port = 0;
  std::optional<std::int64_t> parent_pid;
};

// The options of the command line, or nothing (after the usage) when they are not usable.
std::optional<Options> read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    const auto number = i + 1 < argc ? tavrin::parse_integer(argv[i + 1]) : std::nullopt;
    if (name == "--port" && number && *number >= 0 && *number <= 65535) {
      options.port = static_cast<int>(*number);
    } else if (name == "--parent-pid" && number && *number > 1) {
      options.parent_pid = *number;
    } else {
      std::fputs(kUsage, stderr);
      return std::nullopt;
    }
    ++i;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = read_options(argc, argv);
  if (!options) return 2;
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // A test that crashes must not leave the service running.
  tavrin::start_parent_process_monitor(options->parent_pid);

  fake_google::FakeGoogleServer server;
  if (!server.bind(options->port) || !server.start()) {
    std::fprintf(stderr, "fake-google: could not listen on 127.0.0.1:%d\n", options->port);
    return 1;
  }
  std::promise<void> stop_requested;
  tavrin::StopSignals stop_signals([&stop_requested] { stop_requested.set_value(); });
  std::printf("%s\n", server.base_url().c_str());
  std::fflush(stdout);
  stop_requested.get_future().wait();
  server.stop();
  return 0;
}
