#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "platform/close_on_exec_pipe.h"
#include "platform/process_runner_system.h"
#include "util/app_error.h"

extern char** environ;

namespace tavrin {
namespace {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
};

Pipe make_pipe() {
  int fds[2];
  if (open_close_on_exec_pipe(fds) != 0) {
    throw AppError(std::string("Could not create a pipe: ") + std::strerror(errno));
  }
  return {Descriptor(fds[0]), Descriptor(fds[1])};
}

// Owns the texts that argv and envp point into.
class ChildVectors {
 public:
  explicit ChildVectors(const ProcessRequest& request) {
    texts_.push_back(request.program);
    texts_.insert(texts_.end(), request.arguments.begin(), request.arguments.end());
    argument_count_ = texts_.size();

    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : request.environment) variables[name] = value;
    for (const auto& [name, value] : variables) texts_.push_back(name + "=" + value);

    for (std::size_t i = 0; i < texts_.size(); ++i) {
      (i < argument_count_ ? argv_ : envp_).push_back(texts_[i].data());
    }
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> texts_;
  std::size_t argument_count_ = 0;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The child starts with default signal handling and an empty signal mask whatever the backend set
// for itself (it ignores SIGPIPE), in a process group of its own so a time-out kills its children
// too, with standard input from `stdin_fd` (/dev/null when -1) and no descriptor but the three
// standard ones.
pid_t spawn_child(const ProcessRequest& request, int stdout_fd, int stderr_fd, int stdin_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
  process_system::close_unnamed_descriptors(actions, flags);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigaddset(&signals, SIGPIPE);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, flags);

  ChildVectors vectors(request);
  pid_t pid = -1;
  const int error = ::posix_spawnp(&pid, request.program.c_str(), &actions, &attributes,
                                   vectors.argv(), vectors.envp());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    throw AppError("Could not start " + request.program + ": " + std::strerror(error));
  }
  return pid;
}

int exit_status_of(int wait_status) {
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return WEXITSTATUS(wait_status);
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exit_status_of(status);
}

bool drain(int fd, std::string& into) {
  char buffer[65536];
  const ssize_t count = ::read(fd, buffer, sizeof buffer);
  if (count > 0) {
    into.append(buffer, static_cast<std::size_t>(count));
    return true;
  }
  return count < 0 && (errno == EINTR || errno == EAGAIN);
}

// Only the end of what a child writes to standard error is kept: its last words on why it ended.
void keep_last_line_bytes(std::string& text) {
  constexpr std::size_t kKept = 4096;
  if (text.size() > kKept) text.erase(0, text.size() - kKept);
}

std::string seconds_text(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration<double>(limit).count();
  std::string text = std::to_string(seconds);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

ProcessResult PosixProcessRunner::run(const ProcessRequest& request) {
  Pipe output = make_pipe();
  Pipe errors = make_pipe();
  const pid_t pid = spawn_child(request, output.write_end.get(), errors.write_end.get());
  output.write_end.reset();
  errors.write_end.reset();
  // Readable when the child has ended, so one poll() waits for output and exit together.
  Descriptor exited(process_system::open_exit_notifier(pid));

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + request.time_limit;
  bool output_open = true;
  bool errors_open = true;
  bool child_ended = exited.get() < 0;  // without a notifier, the pipes' end stands for the exit
  while (output_open || errors_open || !child_ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      throw AppError(request.program + " did not finish within " + seconds_text(request.time_limit) +
                     " seconds.");
    }
    pollfd watched[3] = {{output_open ? output.read_end.get() : -1, POLLIN, 0},
                         {errors_open ? errors.read_end.get() : -1, POLLIN, 0},
                         {child_ended ? -1 : exited.get(), POLLIN, 0}};
    if (::poll(watched, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      reap(pid);
      throw AppError(std::string("Could not watch a child process: ") + std::strerror(errno));
    }
    if (watched[0].revents) output_open = drain(output.read_end.get(), result.standard_output);
    if (watched[1].revents) errors_open = drain(errors.read_end.get(), result.standard_error);
    if (watched[2].revents) child_ended = true;
  }
  result.exit_status = reap(pid);
  return result;
}

ChildProcess::ChildProcess(const ProcessRequest& request) : state_(std::make_shared<State>()) {
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  Pipe errors = make_pipe();
  pid_ = spawn_child(request, output.write_end.get(), errors.write_end.get(), input.read_end.get());
  stdin_fd_ = input.write_end.release();
  // The watcher owns the read ends and shares the state, so it may outlive this handle: it keeps
  // both pipes flowing, so that the child never blocks on a full pipe, and reaps the child.
  watcher_ = std::thread([pid = pid_, state = state_, output = std::move(output.read_end),
                          errors = std::move(errors.read_end)] {
    std::string discarded;
    std::string error_text;
    bool output_open = true;
    bool errors_open = true;
    while (output_open || errors_open) {
      pollfd watched[2] = {{output_open ? output.get() : -1, POLLIN, 0},
                           {errors_open ? errors.get() : -1, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
      if (watched[0].revents) output_open = drain(output.get(), discarded);
      if (watched[1].revents) errors_open = drain(errors.get(), error_text);
      discarded.clear();
      keep_last_line_bytes(error_text);
    }
    // Wait without reaping first: the pid stays ours until the state says the child has ended,
    // so stop_and_wait never signals a reused pid.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(state->mutex);
    state->exit_status = reap(pid);
    state->last_error_text = std::move(error_text);
    state->ended.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (watcher_.joinable()) watcher_.detach();
}

void ChildProcess::stop_and_wait(std::chrono::milliseconds grace) {
  {
    std::unique_lock lock(state_->mutex);
    const auto has_ended = [this] { return state_->exit_status.has_value(); };
    if (!has_ended()) {
      ::kill(pid_, SIGTERM);
      if (!state_->ended.wait_for(lock, grace, has_ended)) ::kill(pid_, SIGKILL);
    }
  }
  if (watcher_.joinable()) watcher_.join();
}

std::optional<int> ChildProcess::exit_status() const {
  std::lock_guard lock(state_->mutex);
  return state_->exit_status;
}

std::string ChildProcess::last_error_text() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_error_text;
}

void start_detached(const ProcessRequest& request) {
  const pid_t pid = spawn_child(request, STDOUT_FILENO, STDERR_FILENO);
  std::thread([pid] { reap(pid); }).detach();
}

}  // namespace tavrin
