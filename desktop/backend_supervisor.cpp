/*
 * Replaces the backend on the service port with a fresh one and waits until it answers its health
 * request. A restart stops the tracked child, terminates leftover backends still listening on the
 * port, spawns and tracks a new child, then polls it. Child and token live together in launch_
 * under launch_mutex_, which is released before any long wait, so another thread can read the
 * token or stop the backend during a restart. A step that fails ends the restart with an
 * exception.
 */
#include "backend_supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/mac_tools.h"
#include "platform/process_path.h"
#include "platform/process_runner.h"
#include "platform/self_executable.h"
#include "util/app_error.h"
#include "util/random.h"
#include "util/strings.h"

namespace tavrin {
namespace {

// Compared with the end of a path, so the app may lie in any folder. The leading slash makes the
// bundle's name match whole: "/Applications/Mirolet.app/…" fits, "/Applications/OldMirolet.app/…"
// does not.
constexpr std::string_view kBackendPathSuffix = "/Mirolet.app/Contents/MacOS/tavrin-backend";
// "Connection: close" matters: read_to_end finishes only when the peer closes, and a connection
// kept open would run into the time-out and count as not ready.
constexpr std::string_view kHealthRequest =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
// Must stay below one second, because connect_within puts all of it into a timeval's microseconds:
// 750 ms becomes 750000, and 1000000 would be out of range.
constexpr auto kProbeTimeout = std::chrono::milliseconds(750);
constexpr auto kProbePause = std::chrono::milliseconds(250);
// 30 checks with pauses of 100 ms give a stopped process about 3 seconds, plus the time the checks
// take.
constexpr int kPortFreeChecks = 30;
constexpr auto kPortFreePause = std::chrono::milliseconds(100);
constexpr auto kToolTimeLimit = std::chrono::seconds(10);
constexpr std::size_t kTokenBytes = 32;

// A probe must not raise SIGPIPE when the service hangs up early: systems offer either a flag per
// send or an option per socket.
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

const std::string kStartFailure = "Could not start the Tavrin background service: ";
const std::string kStopFailure = "Could not stop the stale Tavrin service";

// Runs `action`, and turns its failure into the sentence `prefix` + the failure's own text.
template <typename Action>
auto prefixing_failure(const std::string& prefix, Action&& action) {
  try {
    return action();
  } catch (const std::exception& error) {  // AppError, or the system's error of a file step
    throw AppError(prefix + error.what());
  }
}

// Owns one descriptor and closes it at the end of its scope. Copies are forbidden because the
// second one would close a number that may already belong to something else. After a failed
// socket() get() is negative, which the caller has to check.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects in non-blocking mode so that poll can bound the wait, then restores the old flags so
// that later sends and receives block up to their own limits.
bool connect_within(int fd, int port, std::chrono::milliseconds timeout) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd watched{fd, POLLOUT, 0};
    // poll answers 0 on a time-out and -1 on an error; both count as no connection.
    if (::poll(&watched, 1, static_cast<int>(timeout.count())) != 1) return false;
    // A socket also turns writable when its connection attempt has failed, so only SO_ERROR tells
    // whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  ::fcntl(fd, F_SETFL, flags);
  // The limit holds for each single send or receive, not for the whole exchange.
  const timeval limit{0, static_cast<suseconds_t>(
                             std::chrono::duration_cast<std::chrono::microseconds>(timeout).count())};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// send may take only part of the bytes, so what was taken is cut off the front and the rest is
// sent again.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Everything until the peer closes the connection, or nothing on an error or a time-out.
std::optional<std::string> read_to_end(int fd) {
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count == 0) return answer;
    if (count < 0 && errno == EINTR) continue;
    // A receive time-out arrives here too, and the part read so far is dropped.
    if (count < 0) return std::nullopt;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
}

bool is_ready_answer(const std::string& answer) {
  if (!decode_utf8(answer)) return false;
  const auto head_end = answer.find("\r\n\r\n");
  // "HTTP/1.1 200 " is 13 characters long, so a blank line found earlier cannot end a header that
  // starts with it.
  if (head_end == std::string::npos || head_end < 13 || !answer.starts_with("HTTP/1.1 200 ")) {
    return false;
  }
  const auto body = nlohmann::json::parse(answer.substr(head_end + 4), nullptr, false);
  if (!body.is_object()) return false;
  const auto ok = body.find("ok");
  const auto protocol = body.find("protocol_version");
  // The type checks come before get, which would throw on another type. A backend that answers
  // with a protocol other than 4 counts as not ready.
  return ok != body.end() && ok->is_boolean() && ok->get<bool>() && protocol != body.end() &&
         protocol->is_number_integer() && protocol->get<std::int64_t>() == 4;
}

// Reads one process line of lsof's field output: "p1234" gives 1234, while "f5", "p", "p12x" and
// "p4294967296" (one above the 32-bit limit) give nothing.
std::optional<std::uint32_t> listener_id(std::string_view line) {
  if (!line.starts_with('p')) return std::nullopt;
  line.remove_prefix(1);
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty() || line.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const auto value = parse_integer(line);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// An exception while the path is looked up is passed on as an AppError, not taken to mean that the
// process is some other program.
bool is_stale_backend(ProcessRunner& runner, std::uint32_t pid) {
  return prefixing_failure("Could not inspect the background service: ", [&] {
           return process_command_path(runner, pid);
         }).ends_with(kBackendPathSuffix);
}

void send_terminate(ProcessRunner& runner, std::uint32_t pid) {
  const ProcessResult result = prefixing_failure(kStopFailure + ": ", [&] {
    return runner.run(
        {mac_tool_path(MacTool::kill), {"-TERM", std::to_string(pid)}, {}, kToolTimeLimit});
  });
  // Success means only that the signal was sent; wait_until_gone watches for the process to end.
  if (result.exit_status != 0) throw AppError(kStopFailure + ".");
}

// The backend's own sentence from its last line on standard error ("Backend failed during
// startup: …"), such as that another backend holds the data directory.
std::string startup_failure_text(const ChildProcess& child) {
  // Kept in a local because line is a view into it. "note\nBackend failed during startup: disk
  // full\n" comes out as "disk full".
  const std::string text = child.last_error_text();
  // Trimmed first, or the closing line break would leave an empty last line.
  std::string_view line = trim(text);
  if (const auto newline = line.find_last_of('\n'); newline != std::string_view::npos) {
    line.remove_prefix(newline + 1);
  }
  constexpr std::string_view kPrefix = "Backend failed during startup: ";
  if (line.starts_with(kPrefix)) line.remove_prefix(kPrefix.size());
  if (line.empty()) {
    return "it ended with exit status " + std::to_string(child.exit_status().value_or(0)) + ".";
  }
  return std::string(line);
}

}  // namespace

// Falls back to the default when the variable is unset, is not an integer, or lies outside 1 to
// 65535, as "0" and "70000" do.
int service_port() {
  const char* text = std::getenv("TAVRIN_PORT");
  const auto value = text ? parse_integer(text) : std::nullopt;
  return value && *value >= 1 && *value <= 65535 ? static_cast<int>(*value) : DEFAULT_SERVICE_PORT;
}

// "p12\nf5\np34\r\n" gives 12 and 34: lines that are not process ids are skipped, and the last
// line may lack its line break.
std::vector<std::uint32_t> parse_listener_process_ids(std::string_view lsof_output) {
  std::vector<std::uint32_t> ids;
  while (!lsof_output.empty()) {
    const auto end = lsof_output.find('\n');
    std::string_view line = lsof_output.substr(0, end);
    lsof_output.remove_prefix(end == std::string_view::npos ? lsof_output.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto id = listener_id(line)) ids.push_back(*id);
  }
  return ids;
}

std::vector<std::uint32_t> port_listener_process_ids(ProcessRunner& runner, int port) {
  const std::string failure = "Could not inspect port " + std::to_string(port) + ": ";
  const ProcessResult result = prefixing_failure(failure, [&] {
    // -sTCP:LISTEN leaves out programs that are merely connected to the port, -nP skips name
    // lookups, and -Fp prints the process ids in the form listener_id reads.
    return runner.run({mac_tool_path(MacTool::lsof),
                       {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-Fp"},
                       {},
                       kToolTimeLimit});
  });
  // lsof exits with 1 when nothing matches, which here means the port is free.
  if (result.exit_status == 1) return {};
  if (result.exit_status != 0) throw AppError(failure + std::string(trim(result.standard_error)));
  return parse_listener_process_ids(result.standard_output);
}

// A refused connection, a time-out or a wrong answer is simply false, so wait_until_ready can go
// on asking while the backend starts.
bool probe_backend_ready(int port) {
  const Socket socket;
  if (socket.get() < 0 || !connect_within(socket.get(), port, kProbeTimeout) ||
      !write_all(socket.get(), kHealthRequest)) {
    return false;
  }
  const auto answer = read_to_end(socket.get());
  return answer && is_ready_answer(*answer);
}

std::filesystem::path bundled_backend_executable() {
  return prefixing_failure("Could not prepare the Tavrin background service: ",
                           [] { return current_executable_path().parent_path() / "tavrin-backend"; });
}

BackendSupervisor::BackendSupervisor(ProcessRunner& runner, SupervisorSettings settings)
    : runner_(runner), settings_(std::move(settings)) {}

BackendSupervisor::~BackendSupervisor() = default;

// The data directory is found and prepared before the child starts, since the child is told its
// path. The launch is only returned: until track_backend gets it, neither stop_backend nor
// current_token knows of it.
BackendLaunch BackendSupervisor::spawn_backend() {
  const std::filesystem::path data_directory = prefixing_failure(
      "Could not find Tavrin data storage: ", [&] { return settings_.find_data_directory(); });
  prefixing_failure("Could not prepare Tavrin data storage: ",
                    [&] { settings_.prepare_data_directory(data_directory); });
  BackendLaunch launch;
  launch.token = random_hex(kTokenBytes);
  // The token travels in the environment: a command line is readable by every local user.
  const ProcessRequest request{
      settings_.backend_executable.string(),
      {"--port", std::to_string(settings_.port), "--parent-pid", std::to_string(::getpid())},
      {{"TAVRIN_DATA_DIR", data_directory.string()}, {"TAVRIN_API_TOKEN", launch.token}},
      {}};
  launch.child =
      prefixing_failure(kStartFailure, [&] { return std::make_unique<ChildProcess>(request); });
  return launch;
}

void BackendSupervisor::track_backend(BackendLaunch launch) {
  // Declared outside the locked block so that the former launch is destroyed after the mutex is
  // released.
  BackendLaunch released;
  {
    std::lock_guard lock(launch_mutex_);
    released = std::exchange(launch_, std::move(launch));
  }
}

void BackendSupervisor::stop_backend() {
  BackendLaunch stopped;
  {
    std::lock_guard lock(launch_mutex_);
    // Emptying launch_ under the lock means that of two callers at once only one gets the child to
    // stop. The wait follows outside the lock, so current_token is not held up by it.
    stopped = std::exchange(launch_, {});
  }
  if (stopped.child) stopped.child->stop_and_wait(settings_.stop_wait);
}

std::string BackendSupervisor::current_token() const {
  std::lock_guard lock(launch_mutex_);
  return launch_.token;
}

// The order matters: the tracked child goes first so that it is not met again as a stale listener,
// the port must be free before the spawn, and the new launch must be tracked before the wait,
// which looks for the child in launch_. restart_mutex_ keeps two restarts from mixing these steps.
void BackendSupervisor::restart_stale_backend_sync() {
  std::lock_guard restart(restart_mutex_);
  stop_backend();
  stop_stale_listeners();
  track_backend(spawn_backend());
  wait_until_ready();
}

void BackendSupervisor::stop_stale_listeners() {
  const auto listeners = port_listener_process_ids(runner_, settings_.port);
  if (listeners.empty()) return;
  std::vector<std::uint32_t> stale;
  // Only processes that run the backend's executable are collected for termination; another
  // program on the port is left alone.
  for (const std::uint32_t pid : listeners) {
    if (is_stale_backend(runner_, pid)) stale.push_back(pid);
  }
  if (stale.empty()) {
    throw AppError("Port " + std::to_string(settings_.port) +
                   " is being used by another application. Quit that application before "
                   "restarting Tavrin.");
  }
  for (const std::uint32_t pid : stale) send_terminate(runner_, pid);
  wait_until_gone(stale);
}

// The port must be free and the stopped processes gone: a stopped backend closes its port before
// it releases the data directory, and the new backend cannot start while the old one holds it.
void BackendSupervisor::wait_until_gone(const std::vector<std::uint32_t>& stopped) {
  const auto still_running = [&stopped] {
    for (const std::uint32_t pid : stopped) {
      // Signal 0 delivers nothing and only tests whether the process can be signalled.
      if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    }
    return false;
  };
  for (int check = 0; check < kPortFreeChecks; ++check) {
    // Both conditions must hold in the same check; a closed port alone is not enough.
    if (port_listener_process_ids(runner_, settings_.port).empty() && !still_running()) return;
    std::this_thread::sleep_for(kPortFreePause);
  }
  throw AppError(
      "The stale Tavrin service did not stop. Quit it in Activity Monitor, then try again.");
}

void BackendSupervisor::wait_until_ready() {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + settings_.readiness_deadline;
  for (;;) {
    std::unique_lock lock(launch_mutex_);
    // The pointer may be followed only while the lock is held, because stop_backend on another
    // thread can take the child away. After the unlock it is merely compared with null.
    const ChildProcess* child = launch_.child.get();
    const bool ended = child && child->exit_status().has_value();
    const std::string failure = ended ? startup_failure_text(*child) : "";
    lock.unlock();
    // Tested before the probe, so a child that has ended is reported with its own message even if
    // something else answers on the port.
    if (ended) {
      stop_backend();
      throw AppError(kStartFailure + failure);
    }
    // Stopped meanwhile (the app is quitting): nothing is left to wait for.
    if (!child || std::chrono::steady_clock::now() >= deadline) {
      // Clears launch_ before the throw, so a child that never became ready is not left running
      // and its token is no longer handed out.
      stop_backend();
      throw AppError("The Tavrin background service did not become ready. Try restarting it again.");
    }
    if (probe_backend_ready(settings_.port)) return;
    std::this_thread::sleep_for(kProbePause);
  }
}

}  // namespace tavrin
