/*
 * Starts the fake-google program, learns its address from the first line it prints, and sends it
 * admin requests over HTTP. The constructor returns only once base_url_ and port_ are set, so the
 * admin calls can rely on them; the named helpers all go through admin(). A positive pid_ means a
 * child still to be reaped, and stop() resets it to -1, which lets an explicit stop be followed by
 * the destructor's.
 */
#include "support/fake_google_process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/backend_process.h"

namespace tavrin::test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);

}  // namespace

FakeGoogleProcess::FakeGoogleProcess() {
  const std::string program = std::string(TAVRIN_SIM_BIN_DIR) + "/fake-google";
  pid_ = spawn_process(program, {"--port", "0", "--parent-pid", std::to_string(::getpid())}, {},
                       folder_ / "output.txt");
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = output();
    // Waits for the newline, so that a half-written address is never taken for the whole one.
    if (const auto end = text.find('\n'); end != std::string::npos) {
      base_url_ = text.substr(0, end);
      const auto colon = base_url_.rfind(':');
      if (base_url_.rfind("http://127.0.0.1:", 0) != 0 || colon == std::string::npos) break;
      port_ = std::stoi(base_url_.substr(colon + 1));
      return;
    }
    // Waiting for the child to end doubles as the pause between two looks at its output.
    if (wait_for_exit(pid_, std::chrono::milliseconds(10))) {
      // The child is already reaped here, so stop() below must not signal its pid.
      pid_ = -1;
      break;
    }
  }
  // The destructor does not run when the constructor throws, so the child is ended here; the
  // output is read afterwards to include its last words.
  stop();
  throw std::runtime_error("fake-google did not start: " + output());
}

FakeGoogleProcess::~FakeGoogleProcess() { stop(); }

std::optional<int> FakeGoogleProcess::stop() {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  auto status = wait_for_exit(pid_, kStopTimeout);
  if (!status) {
    ::kill(pid_, SIGKILL);
    status = wait_for_exit(pid_, kStopTimeout);
  }
  pid_ = -1;
  return status;
}

nlohmann::json FakeGoogleProcess::admin(const std::string& method, const std::string& path) const {
  // The nullptr becomes a JSON null, which the overload below sends as an empty body.
  return admin(method, path, nullptr);
}

nlohmann::json FakeGoogleProcess::admin(const std::string& method, const std::string& path,
                                        const nlohmann::json& body) const {
  httplib::Client client(base_url_);
  // Paths go out as given, so the caller must percent-encode whatever needs it.
  client.set_url_encode(false);
  const std::string text = body.is_null() ? "" : body.dump();
  // A method not listed below sends nothing and leaves this failed result, which ends in the
  // throw. GET and DELETE ignore `body`.
  httplib::Result answer{nullptr, httplib::Error::Unknown};
  if (method == "GET") {
    answer = client.Get(path);
  } else if (method == "POST") {
    answer = client.Post(path, text, "application/json");
  } else if (method == "PUT") {
    answer = client.Put(path, text, "application/json");
  } else if (method == "PATCH") {
    answer = client.Patch(path, text, "application/json");
  } else if (method == "DELETE") {
    answer = client.Delete(path);
  }
  if (!answer || answer->status < 200 || answer->status > 299) {
    throw std::runtime_error(method + " " + path + " failed: " +
                             (answer ? std::to_string(answer->status) + " " + answer->body
                                     : httplib::to_string(answer.error())));
  }
  // Even a successful answer must hold JSON, since parse throws on an empty body.
  return nlohmann::json::parse(answer->body);
}

void FakeGoogleProcess::add_account(const std::string& email,
                                    const nlohmann::json& calendars) const {
  admin("POST", "/_sim/accounts", {{"email", email}, {"calendars", calendars}});
}

nlohmann::json FakeGoogleProcess::credentials() const { return admin("GET", "/_sim/credentials"); }

nlohmann::json FakeGoogleProcess::requests() const { return admin("GET", "/_sim/requests"); }

std::string FakeGoogleProcess::output() const {
  std::ifstream file(folder_ / "output.txt");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace tavrin::test
