// The fake Google service (build/sim/bin/fake-google) started as a real process on an ephemeral
// port, for tests: its base address read from the first line of its output, the admin calls of
// its /_sim surface, and the process always stopped and reaped (and ending by itself should the
// test process die first).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "support/temp_dir.h"

namespace tavrin::test {

class FakeGoogleProcess {
 public:
  // Starts the service and waits (at most 10 s) for its base address; throws when it fails.
  FakeGoogleProcess();
  // Stops the process as stop() does.
  ~FakeGoogleProcess();
  FakeGoogleProcess(const FakeGoogleProcess&) = delete;
  FakeGoogleProcess& operator=(const FakeGoogleProcess&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& base_url() const { return base_url_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // An admin call (`path` under /_sim, for example "/_sim/accounts"); answers the JSON body,
  // throws std::runtime_error when the answer is not 2xx.
  nlohmann::json admin(const std::string& method, const std::string& path) const;
  nlohmann::json admin(const std::string& method, const std::string& path,
                       const nlohmann::json& body) const;

  // POST /_sim/accounts with {"email", "calendars"}.
  void add_account(const std::string& email, const nlohmann::json& calendars) const;
  // The installed-application client configuration, as credentials.json holds it.
  nlohmann::json credentials() const;
  // The request log: [{"method", "path", "query", "body", "headers", "status"}, …].
  nlohmann::json requests() const;

  // Everything the process wrote to its standard output and error so far.
  std::string output() const;

  // SIGTERM, then SIGKILL when it has not ended within 5 s; answers the exit status.
  std::optional<int> stop();

 private:
  TempDir folder_;
  pid_t pid_ = -1;
  std::string base_url_;
  int port_ = 0;
};

}  // namespace tavrin::test
