// tavrin-backend started as a real process for end-to-end tests: a temporary home and data
// folder, an ephemeral port, standard error captured, and the process always killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace tavrin::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Starts `program` with `arguments` and the current environment changed by `environment`
// (an empty value removes the variable); standard output and error go to `output_file`.
pid_t spawn_process(const std::string& program, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment,
                    const std::filesystem::path& output_file);

// The exit status of the child `pid` (128 + signal number when killed by a signal), or nothing
// when it is still running after `timeout`. Reaps the child when it has ended.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

// One TCP connection to 127.0.0.1, for requests as no HTTP client library would send them: a
// foreign Host header, no Content-Length, several requests in one write, a connection kept idle.
class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Everything received until `text` has arrived; less when the connection closes or `timeout`
  // passes first.
  std::string receive_until(std::string_view text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything received until the service closes the connection; nothing when `timeout` passes
  // first.
  std::optional<std::string> receive_until_closed(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  // False once the connection is closed or `deadline` has passed.
  bool receive_more(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

class BackendProcess {
 public:
  // HOME and TAVRIN_DATA_DIR point into a fresh temporary folder unless `environment` says
  // otherwise; TAVRIN_PORT and TAVRIN_API_TOKEN are removed unless given.
  BackendProcess(std::vector<std::string> arguments,
                 std::map<std::string, std::string> environment = {});
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // True once GET /health answers on `port`; false when the process ends or `timeout` passes.
  bool wait_until_healthy(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void send_signal(int signal_number) const;

  pid_t pid() const { return pid_; }
  std::string standard_error() const;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  TempDir folder_;
  std::filesystem::path home_;
  std::filesystem::path data_dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace tavrin::test
