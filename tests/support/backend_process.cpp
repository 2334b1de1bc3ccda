/*
 * Runs child processes for tests and talks to them over loopback: spawn_process starts one with an
 * edited copy of the current environment, and the free wait_for_exit waits for its end and reaps
 * it. BackendProcess builds on both, and keeps the first exit status it sees in exit_status_,
 * since a child can be reaped only once. RawConnection collects incoming bytes in received_, so
 * what arrives beyond one call's answer is there for the next receive call.
 */
#include "support/backend_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <httplib.h>

extern char** environ;

namespace tavrin::test {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zero-initialised address asks for port 0, which makes the kernel pick an unused port;
  // getsockname then reads that choice back into `address`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

pid_t spawn_process(const std::string& program, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment,
                    const std::filesystem::path& output_file) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c". Entries without
    // '=' are not passed on.
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value.empty()) {
      variables.erase(name);
    } else {
      variables[name] = value;
    }
  }
  std::vector<std::string> environment_texts;
  for (const auto& [name, value] : variables) environment_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // The pointers refer into the strings themselves, so environment_texts must be complete before
  // this loop: a later push_back could move the strings and leave the pointers dangling. The same
  // holds for argument_texts below.
  for (auto& text : environment_texts) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argument_texts{program};
  argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argument_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the open, because it copies the descriptor that the open put in place. Both
  // streams then share one file offset, so neither overwrites the other's text.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  // The program is taken as a path, without a search through PATH. Failure comes back as the
  // return value, not through errno.
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("could not start " + program);
  return pid;
}

std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when its process ends, so poll can wait with a timeout and needs no
  // SIGCHLD handler.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
  pollfd ready{pidfd, POLLIN, 0};
  const int count = ::poll(&ready, 1, static_cast<int>(timeout.count()));
  ::close(pidfd);
  // Leaves before waitpid, so the child stays unreaped and a later call can still collect its
  // status.
  if (count <= 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

RawConnection::RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // A constructor that throws never gets its destructor run, so the descriptor has to be closed
  // here.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("could not connect to port " + std::to_string(port));
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("the connection refused the bytes");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

bool RawConnection::receive_more(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  // Worked out anew from the fixed deadline on each call, so a peer that sends in small pieces
  // cannot stretch the total wait. Less than a millisecond left rounds down to 0 and counts as
  // passed.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd readable{fd_, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
  // 0 is an orderly close and a negative count an error; both mark the connection closed for good,
  // while a timeout above leaves closed_ false.
  if (count <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(count));
  return true;
}

std::string RawConnection::receive_until(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received_.find(text) == std::string::npos && receive_more(deadline)) {
  }
  const std::size_t end = received_.find(text);
  // With "abcXYdef" received and "XY" wanted, `end` is 3 and `length` 5: "abcXY" is returned and
  // "def" stays for the next call. Without a match everything is handed over and the buffer is
  // left empty.
  const std::size_t length = end == std::string::npos ? received_.size() : end + text.size();
  std::string taken = received_.substr(0, length);
  received_.erase(0, length);
  return taken;
}

std::optional<std::string> RawConnection::receive_until_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (receive_more(deadline)) {
  }
  // After a timeout the bytes stay in received_, so a later call can still return them.
  if (!closed_) return std::nullopt;
  return std::exchange(received_, {});
}

BackendProcess::BackendProcess(std::vector<std::string> arguments,
                               std::map<std::string, std::string> environment)
    : home_(folder_ / "home"), data_dir_(folder_ / "data") {
  std::filesystem::create_directories(home_);
  // try_emplace keeps a value the caller gave. The empty defaults below make spawn_process drop
  // variables inherited from the test's own environment.
  environment.try_emplace("HOME", home_.string());
  environment.try_emplace("TAVRIN_DATA_DIR", data_dir_.string());
  environment.try_emplace("TAVRIN_PORT", "");
  environment.try_emplace("TAVRIN_API_TOKEN", "");
  pid_ = spawn_process(TAVRIN_BACKEND_EXE, arguments, environment, folder_ / "stderr.txt");
}

BackendProcess::~BackendProcess() {
  // Once a status is stored the child has been reaped and its pid may belong to another process,
  // so it must not be signalled.
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    test::wait_for_exit(pid_, std::chrono::seconds(10));
  }
}

bool BackendProcess::wait_until_healthy(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto answer = client.Get("/health"); answer && answer->status == 200) return true;
    // Serves as the pause between two probes and ends the loop early when the backend has exited;
    // the status stays stored for later calls.
    if (wait_for_exit(std::chrono::milliseconds(20))) return false;
  }
  return false;
}

std::optional<int> BackendProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  // The `test::` prefix is needed because this method hides the free function of the same name.
  if (!exit_status_) exit_status_ = test::wait_for_exit(pid_, timeout);
  return exit_status_;
}

void BackendProcess::send_signal(int signal_number) const { ::kill(pid_, signal_number); }

std::string BackendProcess::standard_error() const {
  std::ifstream file(folder_ / "stderr.txt");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tavrin::test
