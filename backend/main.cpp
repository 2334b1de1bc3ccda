// tavrin-backend: the local HTTP service of Mirolet, or, with --native-reader, the short-lived
// New Outlook reader process.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "command_line.h"
#include "http_frame.h"
#include "log_utils.h"
#include "native_reader.h"
#include "platform/parent_watch.h"
#include "platform/stop_signals.h"
#include "util/app_error.h"

namespace {

int run_service(const tavrin::BackendOptions& options) {
  std::shared_ptr<spdlog::logger> startup_logger;
  try {
    startup_logger = tavrin::get_logger("tavrin.startup");
    startup_logger->info("Starting backend on {}:{}", tavrin::BIND_ADDRESS, options.port);
    tavrin::start_parent_process_monitor(options.parent_pid);

    tavrin::ActivityLog activity_log(tavrin::get_logger("tavrin.backend"));
    tavrin::HttpFrame frame(activity_log, options.token);
    tavrin::add_frame_endpoints(frame, activity_log);
    tavrin::StopSignals stop_signals([&frame] { frame.stop(); });
    return frame.run(options.port);
  } catch (const std::exception& error) {
    if (startup_logger) tavrin::log_exception(*startup_logger, "Backend failed during startup", &error);
    std::fprintf(stderr, "Backend failed during startup: %s\n", error.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (tavrin::wants_native_reader(arguments)) {
    return tavrin::worker_main(arguments, [](const char* name) { return std::getenv(name); });
  }

  tavrin::BackendOptions options;
  try {
    options = tavrin::parse_command_line(arguments, [](const char* name) { return std::getenv(name); });
  } catch (const tavrin::AppError& error) {
    std::fprintf(stderr, "%stavrin-backend: error: %s\n", tavrin::usage_text().c_str(), error.what());
    return 2;
  }

  // A client that hangs up mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  return run_service(options);
}
