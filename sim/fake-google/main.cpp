// fake-google: a local stand-in for Google's OAuth service and Calendar API v3. Prints its base
// address as the first line of its output, then serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "fake_google_server.h"
#include "platform/stop_signals.h"
#include "util/strings.h"

namespace {

constexpr const char* kUsage = "usage: fake-google [--port PORT]   (PORT 0, the default, picks a free one)\n";

// The port of the command line, or nothing (after a message) when it is not usable.
std::optional<int> port_argument(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const auto number = i + 1 < argc ? tavrin::parse_integer(argv[i + 1]) : std::nullopt;
    if (argument != "--port" || !number || *number < 0 || *number > 65535) {
      std::fputs(kUsage, stderr);
      return std::nullopt;
    }
    port = static_cast<int>(*number);
    ++i;
  }
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const auto port = port_argument(argc, argv);
  if (!port) return 2;
  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  fake_google::FakeGoogleServer server;
  if (!server.bind(*port) || !server.start()) {
    std::fprintf(stderr, "fake-google: could not listen on 127.0.0.1:%d\n", *port);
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
