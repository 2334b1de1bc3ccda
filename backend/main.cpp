// tavrin-backend: the local HTTP service of Mirolet, or, with --native-reader, the short-lived
// New Outlook reader process.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "api_state.h"
#include "backend_api.h"
#include "calendar_view.h"
#include "command_line.h"
#include "config_store.h"
#include "data_dir_lock.h"
#include "google_accounts.h"
#include "http_frame.h"
#include "log_utils.h"
#include "native_reader.h"
#include "native_sync.h"
#include "outlook_calendar.h"
#include "outlook_native.h"
#include "paths.h"
#include "platform/memory_release.h"
#include "platform/parent_watch.h"
#include "platform/process_runner.h"
#include "platform/stop_signals.h"
#include "sync_db.h"
#include "util/app_error.h"

namespace {

int run_service(const tavrin::BackendOptions& options) {
  std::shared_ptr<spdlog::logger> startup_logger;
  try {
    // Before the first log line: a second service on this data directory must write nothing.
    const tavrin::DataDirLock data_dir_lock(tavrin::data_dir());
    startup_logger = tavrin::get_logger("tavrin.startup");
    startup_logger->info("Starting backend on {}:{}", tavrin::BIND_ADDRESS, options.port);
    if (!options.token) {
      startup_logger->warn("No API token is set: any program on this computer can use the API.");
    }
    tavrin::start_parent_process_monitor(options.parent_pid);

    tavrin::ActivityLog activity_log(tavrin::get_logger("tavrin.backend"));
    const auto log = [&activity_log](const std::string& line) { activity_log.log(line); };
    tavrin::HttpFrame frame(activity_log, options.token);
    tavrin::add_frame_endpoints(frame, activity_log);

    tavrin::ConfigStore config;
    tavrin::SyncDB db;

    tavrin::PosixProcessRunner runner;
    tavrin::OutlookNative native(tavrin::real_native_platform(runner));
    tavrin::SnapshotCalendarSource native_source(native);
    // Sync runs and calendar view refreshes read through this one reader, so they share the
    // classic event rows kept in the database.
    tavrin::OutlookCalendar outlook(runner, native_source, tavrin::expand_home("~"), &db);
    tavrin::OutlookCalendarWindow outlook_window(outlook);
    // Set by a stop signal: a running sync ends at its next Google write, and a Google request in
    // flight is cut short, so that the server, which waits for the requests in progress, stops
    // within its bound.
    std::atomic<bool> stopping{false};
    tavrin::GoogleAccountManager accounts(log, [&stopping] { return stopping.load(); });
    tavrin::native_sync::OutlookNativeSource native_snapshots(native);
    tavrin::EngineSyncRunner sync_runner(accounts, db, outlook, native_snapshots, log,
                                         [&stopping] { return stopping.load(); });
    tavrin::ApiState state(activity_log, config, db, accounts, sync_runner);
    tavrin::add_api_endpoints(frame, state, outlook, outlook_window);
    frame.on_start([&state] { state.start_scheduler(); });
    frame.on_stop([&state] { state.stop_scheduler(); });

    tavrin::StopSignals stop_signals([&stopping, &frame] {
      stopping = true;
      frame.stop();
    });
    const int status = frame.run(options.port);
    // A sync cut off after the scheduler's stop wait, or a sign-in still waiting for the browser,
    // still uses the state: end here without destroying it. Their files are written atomically
    // and the database commits in transactions, so the next start finds them consistent.
    if (state.has_abandoned_work()) std::_Exit(status);
    return status;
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
  tavrin::limit_thread_heaps();
  return run_service(options);
}
