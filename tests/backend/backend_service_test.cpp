// tavrin-backend driven as a real process: command line, request checks, frame endpoints,
// parent watch and the ways the service ends.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/backend_process.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using test::BackendProcess;
using test::RawConnection;
using test::TempDir;
using test::free_port;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct RunningBackend {
  explicit RunningBackend(std::vector<std::string> extra_arguments = {},
                          std::map<std::string, std::string> environment = {})
      : port(free_port()), process(with_port(std::move(extra_arguments)), std::move(environment)),
        client("127.0.0.1", port) {}

  std::vector<std::string> with_port(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--port", std::to_string(port)});
    return arguments;
  }

  int port;
  BackendProcess process;
  httplib::Client client;
};

std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(BackendService, HealthAnswersTheHandshakeWithoutAToken) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--token", "s3cret"}}) {
    RunningBackend backend(arguments);
    ASSERT_TRUE(backend.process.wait_until_healthy(backend.port)) << backend.process.standard_error();
    const auto answer = backend.client.Get("/health");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"ok":true,"protocol_version":4})");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  }
}

TEST(BackendService, EveryOtherPathNeedsTheToken) {
  RunningBackend backend({"--token=s3cret"});
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  struct Case {
    const char* path;
    httplib::Headers headers;
    int status;
  };
  for (const Case& c : {Case{"/logs", {}, 401},
                        Case{"/logs", {{"x-tavrin-token", "wrong"}}, 401},
                        Case{"/logs", {{"x-tavrin-token", "s3cret-and-more"}}, 401},
                        Case{"/state", {}, 401},
                        Case{"/health/", {}, 401},
                        Case{"/logs", {{"x-tavrin-token", "s3cret"}}, 200}}) {
    const auto answer = backend.client.Get(c.path, c.headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << c.path;
    if (c.status == 401) {
      EXPECT_EQ(json::parse(answer->body), json({{"detail", "Invalid API token"}}));
    }
  }
}

// Each connection holds a worker while it waits for its client's next request.
TEST(BackendService, IdleKeptAliveConnectionsDelayNoOneAndAreClosedSoon) {
  RunningBackend backend;
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int client = 0; client < 100; ++client) {
    idle.push_back(std::make_unique<RawConnection>(backend.port));
    idle.back()->send(request);
  }
  const auto asked = std::chrono::steady_clock::now();
  const auto health = backend.client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);

  for (auto& connection : idle) {
    EXPECT_THAT(connection->receive_until("}", 2s), HasSubstr(R"({"ok":true,"protocol_version":4})"));
  }
  const auto answered = std::chrono::steady_clock::now();
  for (auto& connection : idle) EXPECT_TRUE(connection->receive_until_closed(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 3s);
}

TEST(BackendService, TokenComesFromTheEnvironmentWhenNotGiven) {
  RunningBackend backend({}, {{"TAVRIN_API_TOKEN", "from-env"}});
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  EXPECT_EQ(backend.client.Get("/logs")->status, 401);
  EXPECT_EQ(backend.client.Get("/logs", {{"x-tavrin-token", "from-env"}})->status, 200);
}

TEST(BackendService, PreflightsFromTheInterfaceOriginsNeedNoToken) {
  RunningBackend backend({"--token", "s3cret"});
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  for (const char* origin : {"tavrin://localhost", "http://localhost:1420", "http://127.0.0.1:1420"}) {
    const auto answer = backend.client.Options(
        "/sync-pairs", {{"Origin", origin},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "content-type,x-tavrin-token"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << origin;
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_THAT(answer->get_header_value("Access-Control-Allow-Methods"), HasSubstr("POST"));
    EXPECT_THAT(answer->get_header_value("Access-Control-Allow-Headers"), HasSubstr("x-tavrin-token"));

    const auto simple = backend.client.Get("/logs", {{"Origin", origin}, {"x-tavrin-token", "s3cret"}});
    EXPECT_EQ(simple->get_header_value("Access-Control-Allow-Origin"), origin);
  }
  const auto foreign = backend.client.Options(
      "/sync-pairs", {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 400);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  const auto foreign_get = backend.client.Get("/health", {{"Origin", "http://localhost:3000"}});
  EXPECT_FALSE(foreign_get->has_header("Access-Control-Allow-Origin"));
}

TEST(BackendService, FrameEndpointsAndUnknownRoutes) {
  RunningBackend backend;
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));

  const auto logs = backend.client.Get("/logs?limit=1");
  ASSERT_EQ(logs->status, 200);
  const json lines = json::parse(logs->body).at("logs");
  ASSERT_EQ(lines.size(), 1u);  // the service state logs its start
  EXPECT_THAT(lines.at(0).get<std::string>(), ::testing::MatchesRegex(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] .+)"));

  const auto bad_limit = backend.client.Get("/logs?limit=many");
  ASSERT_EQ(bad_limit->status, 422);
  const json detail = json::parse(bad_limit->body).at("detail");
  ASSERT_TRUE(detail.is_array());
  EXPECT_THAT(detail.at(0).at("msg").get<std::string>(), HasSubstr("limit"));

  const auto log_path = backend.client.Get("/logs/path");
  ASSERT_EQ(log_path->status, 200);
  const std::filesystem::path path = json::parse(log_path->body).at("path").get<std::string>();
  EXPECT_EQ(path, backend.process.data_dir() / "logs" / "tavrin.log");
  EXPECT_THAT(file_text(path), HasSubstr("[INFO] tavrin.startup: Starting backend on 127.0.0.1:" +
                                         std::to_string(backend.port)));

  const auto unknown = backend.client.Get("/no-such-path");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(json::parse(unknown->body).at("detail").is_string());
  const auto wrong_method = backend.client.Delete("/health");
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_TRUE(json::parse(wrong_method->body).at("detail").is_string());
}

TEST(BackendService, DataDirectoryUnderHomeIsExpandedAndCreated) {
  RunningBackend backend({}, {{"TAVRIN_DATA_DIR", "~/deep/nested/data"}});
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port)) << backend.process.standard_error();
  const auto answer = backend.client.Get("/logs/path");
  const std::filesystem::path expected = backend.process.home() / "deep/nested/data/logs/tavrin.log";
  EXPECT_EQ(json::parse(answer->body).at("path").get<std::string>(), expected.string());
  EXPECT_TRUE(std::filesystem::exists(expected));
}

TEST(BackendService, UsageErrorsExitWithStatusTwoBeforeStarting) {
  struct Case {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
  };
  for (const Case& c : {Case{{"--port", "abc"}, {}},
                        Case{{"--port=12.5"}, {}},
                        Case{{"--parent-pid", "me"}, {}},
                        Case{{"--bogus"}, {}},
                        Case{{"positional"}, {}},
                        Case{{"--token"}, {}},
                        Case{{}, {{"TAVRIN_PORT", "eighty"}}}}) {
    BackendProcess process(c.arguments, c.environment);
    EXPECT_EQ(process.wait_for_exit(), 2);
    EXPECT_THAT(process.standard_error(), HasSubstr("usage: tavrin-backend"));
    EXPECT_FALSE(std::filesystem::exists(process.data_dir())) << "nothing may start";
  }
}

TEST(BackendService, NativeReaderSwitchInAnyPositionStartsNoService) {
  const std::string port = std::to_string(free_port());
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--native-reader"},
        std::vector<std::string>{"--port", port, "--native-reader"},
        std::vector<std::string>{"--token", "x", "--native-reader", "--port=" + port}}) {
    BackendProcess process(arguments);
    EXPECT_TRUE(process.wait_for_exit().has_value());
    EXPECT_FALSE(std::filesystem::exists(process.data_dir() / "logs")) << "the service must not start";
    httplib::Client client("127.0.0.1", std::stoi(port));
    EXPECT_FALSE(client.Get("/health"));
  }
}

TEST(BackendService, PortAlreadyInUseExitsWithStatusOne) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  BackendProcess process({"--port", std::to_string(ntohs(address.sin_port))});
  EXPECT_EQ(process.wait_for_exit(), 1);
  ::close(holder);
}

TEST(BackendService, SecondServiceOnTheSamePortExitsWithStatusOne) {
  RunningBackend first;
  ASSERT_TRUE(first.process.wait_until_healthy(first.port));
  BackendProcess second({"--port", std::to_string(first.port)});
  EXPECT_EQ(second.wait_for_exit(), 1);
}

TEST(BackendService, EndsWithStatusZeroSoonAfterItsParentDies) {
  TempDir folder;
  const pid_t parent = test::spawn_process("/bin/sleep", {"60"}, {}, folder / "out.txt");
  RunningBackend backend({"--parent-pid", std::to_string(parent)});
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));

  ::kill(parent, SIGKILL);
  ASSERT_TRUE(test::wait_for_exit(parent, 5s));
  const auto died = std::chrono::steady_clock::now();
  EXPECT_EQ(backend.process.wait_for_exit(3s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - died, 1500ms);
}

TEST(BackendService, StopSignalsEndTheServiceCleanly) {
  // A parent id of 1 or less starts no watch: the service keeps running until it is told to stop.
  for (const int stop_signal : {SIGTERM, SIGINT}) {
    RunningBackend backend({"--parent-pid", "1"});
    ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
    backend.process.send_signal(stop_signal);
    EXPECT_EQ(backend.process.wait_for_exit(), 0);
  }
}

TEST(BackendService, StartupFailureIsLoggedAndEndsTheProcess) {
  TempDir folder;
  std::ofstream(folder / "plain-file") << "not a folder";
  BackendProcess process({"--port", std::to_string(free_port())},
                         {{"TAVRIN_DATA_DIR", (folder / "plain-file" / "data").string()}});
  const auto status = process.wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_THAT(process.standard_error(), HasSubstr("Backend failed during startup"));
}

}  // namespace
}  // namespace tavrin
