// tavrin-backend driven as a real process: command line, request checks, frame endpoints,
// parent watch and the ways the service ends.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/backend_process.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using test::BackendProcess;
using test::RawConnection;
using test::TempDir;
using test::free_port;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Starts a service on a free port together with a client for it. The constructor does not wait for
// the service, so a test must call wait_until_healthy before its first request, or wait_for_exit
// when the start is meant to fail.
struct RunningBackend {
  explicit RunningBackend(std::vector<std::string> extra_arguments = {},
                          std::map<std::string, std::string> environment = {})
      : port(free_port()), process(with_port(std::move(extra_arguments)), std::move(environment)),
        client("127.0.0.1", port) {}

  // Runs inside the constructor's initialiser list, before process exists. It may read port only
  // because port is declared first and so already has its value. The port goes in front:
  // {"--token", "x"} becomes {"--port", "50123", "--token", "x"}.
  std::vector<std::string> with_port(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"--port", std::to_string(port)});
    return arguments;
  }

  // Keep this above process and client: members are initialised in the order of declaration, and
  // both of the others are built from the port.
  int port;
  BackendProcess process;
  httplib::Client client;
};

// A file that cannot be opened reads as empty text and raises no error.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The status codes of every answer in `replies`, in order.
std::vector<int> statuses(const std::string& replies) {
  // Raw replies may hold several answers on one connection, so all matches are collected: a 415
  // followed by a 200 gives {415, 200}. Tests compare the whole list, which also shows an answer
  // too many.
  static const std::regex status_line("HTTP/1\\.1 ([0-9]{3}) ");
  std::vector<int> found;
  for (std::sregex_iterator match(replies.begin(), replies.end(), status_line), end; match != end;
       ++match) {
    found.push_back(std::stoi((*match)[1]));
  }
  return found;
}

TEST(BackendService, HealthAnswersTheHandshakeWithoutAToken) {
  // Run once without a token and once with one, as the probe must work before the caller has shown
  // any token.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{}, std::vector<std::string>{"--token", "s3cret"}}) {
    RunningBackend backend(arguments);
    ASSERT_TRUE(backend.process.wait_until_healthy(backend.port)) << backend.process.standard_error();
    const auto answer = backend.client.Get("/health");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // Compared as text, so the order of the members, the spacing and the protocol version are all
    // part of what a client may rely on.
    EXPECT_EQ(answer->body, R"({"ok":true,"protocol_version":4})");
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  }
}

TEST(BackendService, EveryOtherPathNeedsTheToken) {
  // The token is given in the --token=value form here; other tests pass it as a separate argument.
  RunningBackend backend({"--token=s3cret"});
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  struct Case {
    const char* path;
    httplib::Headers headers;
    int status;
  };
  // The token must match as a whole, so a longer value that begins with it is refused. Only the
  // exact path /health is open: with a slash at its end it needs the token like any other path.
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
      // A missing token and a wrong one get the same body, so the answer does not tell them apart.
      EXPECT_EQ(json::parse(answer->body), json({{"detail", "Invalid API token"}}));
    }
  }
  // The warning about a missing token belongs only to a service started without one;
  // FrameEndpointsAndUnknownRoutes checks that it then appears.
  EXPECT_THAT(file_text(backend.process.data_dir() / "logs" / "tavrin.log"),
              Not(HasSubstr("No API token")));
}

// Without a token, as with one: a page elsewhere must not act through a form or text/plain POST
// (no preflight), nor read answers by pointing its own host name at 127.0.0.1.
TEST(BackendService, OnlyTheServicesOwnHostAndTheInterfaceOriginsMaySendJson) {
  RunningBackend backend;
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  const std::string port = std::to_string(backend.port);
  const std::string own_host = "Host: 127.0.0.1:" + port;
  // A complete job, so a refusal of a row that carries it comes from its headers and not from its
  // content.
  const std::string job = R"({"id": "pair_00000000aa", "name": "From a page"})";
  const std::string job_length = "Content-Length: " + std::to_string(job.size());
  // Headers are raw lines, so a row can leave out Host or send it twice, which an HTTP client
  // library would not readily do. A row without a detail has only its status checked.
  struct Case {
    std::string request_line;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string detail = {};
  };
  const std::string invalid_host = R"({"detail":"Invalid host"})";
  // The Host header must name the service with its port, in any letter case, and exactly once.
  // Leaving out the port is refused for /logs but accepted for /health.
  for (const Case& c : {
           // A POST with a body needs a JSON content type, whether the body has a length or comes
           // in chunks; a missing type gives 415 as well. Letter case and a charset parameter do
           // not matter. An origin other than the interface's gives 403 even with the right host
           // and type, and so does the literal origin "null".
           Case{"POST /sync-pairs", {own_host, "Content-Type: text/plain", job_length}, job, 415},
           Case{"POST /sync-pairs", {own_host, job_length}, job, 415},
           Case{"POST /sync-pairs",
                {own_host, "Content-Type: application/x-www-form-urlencoded", "Content-Length: 3"},
                "a=b", 415},
           Case{"POST /sync-pairs",
                {own_host, "Content-Type: text/plain", "Transfer-Encoding: chunked"},
                "5\r\nhello\r\n0\r\n\r\n", 415},
           Case{"POST /sync-pairs",
                {own_host, "Origin: http://evil.example", "Content-Type: application/json", job_length},
                job, 403},
           Case{"POST /sync-pairs",
                {"Host: evil.example:" + port, "Content-Type: application/json", job_length}, job, 403,
                invalid_host},
           Case{"POST /google/disconnect", {"Host: evil.example:" + port, "Content-Length: 0"}, "",
                403, invalid_host},
           Case{"GET /logs", {"Host: evil.example:" + port}, "", 403, invalid_host},
           Case{"GET /logs", {"Host: 127.0.0.1"}, "", 403, invalid_host},
           Case{"GET /logs", {}, "", 403, invalid_host},
           Case{"GET /logs", {own_host, "Host: evil.example"}, "", 403, invalid_host},
           Case{"GET /logs", {own_host, "Origin: null"}, "", 403},
           Case{"GET /logs", {"Host: LOCALHOST:" + port, "Origin: tavrin://localhost"}, "", 200},
           Case{"GET /health", {"Host: 127.0.0.1"}, "", 200},  // the desktop app's probe
           Case{"POST /sync-pairs",
                {own_host, "Origin: http://127.0.0.1:1420",
                 "Content-Type: Application/JSON; charset=utf-8", job_length},
                job, 200}}) {
    std::string request = c.request_line + " HTTP/1.1\r\n";
    for (const std::string& header : c.headers) request += header + "\r\n";
    // Connection: close makes the service hang up after its answer, which is how
    // receive_until_closed knows that the reply is complete.
    request += "Connection: close\r\n\r\n" + c.body;
    RawConnection connection(backend.port);
    connection.send(request);
    const std::optional<std::string> reply = connection.receive_until_closed();
    ASSERT_TRUE(reply) << request;
    // A list of exactly one status also shows that the body of a refused request was not answered
    // as a second request.
    EXPECT_EQ(statuses(*reply), std::vector<int>{c.status}) << request << *reply;
    EXPECT_THAT(*reply, HasSubstr(c.detail)) << request;
  }
  const json jobs = json::parse(backend.client.Get("/sync-pairs")->body);
  ASSERT_EQ(jobs.size(), 1u) << "only the last request may save a job";
  EXPECT_EQ(jobs.at(0).at("id"), "pair_00000000aa");
}

// A request without Content-Length or Transfer-Encoding has no body: nothing is left to wait for.
TEST(BackendService, RequestsWithoutABodyLengthAreAnsweredAtOnce) {
  RunningBackend backend;
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(backend.port) + "\r\n";
  struct Case {
    const char* request_line;
    int status;
  };
  // One clock runs over all three requests, so a wait for a body on any of them would use up the
  // one second allowed.
  const auto started = std::chrono::steady_clock::now();
  // Deleting an unknown job is a success, while resetting one is a 404. The POST gets 422 rather
  // than 415: with no body there is no content type to object to, and what is left is not a JSON
  // object.
  for (const Case& c : {Case{"POST /sync-pairs/pair_0000000000/reset", 404},
                        Case{"DELETE /sync-pairs/pair_0000000000", 200},
                        Case{"POST /sync-pairs", 422}}) {
    RawConnection connection(backend.port);
    connection.send(std::string(c.request_line) + " HTTP/1.1\r\n" + host +
                    "Connection: close\r\n\r\n");
    const std::optional<std::string> reply = connection.receive_until_closed();
    ASSERT_TRUE(reply);
    EXPECT_EQ(statuses(*reply), std::vector<int>{c.status}) << c.request_line << *reply;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

// The body of a refused request is never read, so its bytes must not become the next request.
TEST(BackendService, ARefusedRequestsBodyIsNotTakenForANextRequest) {
  RunningBackend backend;
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(backend.port) + "\r\n";
  // A complete request with a correct length of its own, so it would get its own answer if the
  // service ever took it for one.
  const std::string smuggled = "POST /sync-pairs HTTP/1.1\r\n" + host +
                               "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  RawConnection connection(backend.port);
  // Only the headers are sent for now. They announce a body as long as the hidden request, and its
  // content type is enough for a refusal.
  connection.send("POST /sync-pairs HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\n" +
                  "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n");
  // A body may come well after the headers: a refusal that does not wait for it answers now.
  std::string replies = connection.receive_until("}", 300ms);
  // Now the announced bytes follow, on a connection whose answer should already be out. If the
  // service does not hang up, "(still open)" appears in the printed replies.
  connection.send(smuggled);
  replies += connection.receive_until_closed().value_or("(still open)");
  // One status means that the late bytes drew no answer; the list of jobs below must still be
  // empty.
  EXPECT_EQ(statuses(replies), std::vector<int>{415}) << replies;
  EXPECT_EQ(json::parse(backend.client.Get("/sync-pairs")->body), json::array());
}

TEST(BackendService, BodiesNestedTooDeeplyAreRefusedAndTheServiceLives) {
  RunningBackend backend;
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  struct Case {
    // The limit counts the whole body, so 63 brackets make 64 levels and pass, while 64 make 65
    // and are too many.
    int name_depth;  // the body's object adds one level
    bool too_deep;
  };
  // The last row is deep enough to exhaust the stack of a parser that calls itself for each level,
  // which would end the process rather than give an answer.
  for (const Case& c : {Case{63, false}, Case{64, true}, Case{40000, true}}) {
    const std::string name = std::string(c.name_depth, '[') + std::string(c.name_depth, ']');
    const auto answer = backend.client.Post("/sync-pairs", R"({"name": )" + name + "}",
                                            "application/json");
    ASSERT_TRUE(answer) << c.name_depth << ": " << backend.process.standard_error();
    // The first row is refused too, since a name must be text. Status alone therefore cannot tell
    // the cases apart, and the message has to.
    EXPECT_EQ(answer->status, 422);
    const std::string message = json::parse(answer->body).at("detail").at(0).at("msg");
    EXPECT_EQ(message.find("more than 64 levels deep") != std::string::npos, c.too_deep) << message;
  }
  // The service must still be running after the deepest body, not merely have answered it.
  EXPECT_EQ(backend.client.Get("/health")->status, 200);
}

// A hundred clients keep their connections after an answer, as open interfaces do.
TEST(BackendService, IdleKeptAliveConnectionsDelayNoOneAndAreClosedSoon) {
  RunningBackend backend;
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  // No Connection header is sent: HTTP/1.1 keeps a connection open unless one side says otherwise.
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port) + "\r\n\r\n";
  // Holding the connections here keeps all of them open on this side until the test ends, so any
  // closing comes from the service.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int client = 0; client < 100; ++client) {
    idle.push_back(std::make_unique<RawConnection>(backend.port));
    idle.back()->send(request);
  }
  // One more client asks while a hundred connections are open. If each of them held a worker until
  // it closed, this request would have to wait its turn and miss the 500 ms.
  const auto asked = std::chrono::steady_clock::now();
  const auto health = backend.client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);

  // Reads only up to the end of the JSON body, not to the closing of the connection, so every
  // connection has its answer and is idle when the next clock starts.
  for (auto& connection : idle) {
    EXPECT_THAT(connection->receive_until("}", 2s), HasSubstr(R"({"ok":true,"protocol_version":4})"));
  }
  const auto answered = std::chrono::steady_clock::now();
  // Each connection may take three seconds, but so may the whole loop, so the service must close
  // them at about the same time and not one after another.
  for (auto& connection : idle) EXPECT_TRUE(connection->receive_until_closed(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - answered, 3s);
}

TEST(BackendService, TokenComesFromTheEnvironmentWhenNotGiven) {
  // The variable must work just as --token does: requests without the token are refused and those
  // with it pass.
  RunningBackend backend({}, {{"TAVRIN_API_TOKEN", "from-env"}});
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  EXPECT_EQ(backend.client.Get("/logs")->status, 401);
  EXPECT_EQ(backend.client.Get("/logs", {{"x-tavrin-token", "from-env"}})->status, 200);
}

TEST(BackendService, PreflightsFromTheInterfaceOriginsNeedNoToken) {
  // A token is set because browsers send none with a preflight. If the service asked for it here,
  // the interface could never send its real request.
  RunningBackend backend({"--token", "s3cret"});
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
  for (const char* origin : {"tavrin://localhost", "http://localhost:1420", "http://127.0.0.1:1420"}) {
    const auto answer = backend.client.Options(
        "/sync-pairs", {{"Origin", origin},
                        {"Access-Control-Request-Method", "POST"},
                        {"Access-Control-Request-Headers", "content-type,x-tavrin-token"}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << origin;
    // The answer names the origin that asked, since a browser compares this header with the page's
    // own origin.
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), origin);
    EXPECT_THAT(answer->get_header_value("Access-Control-Allow-Methods"), HasSubstr("POST"));
    EXPECT_THAT(answer->get_header_value("Access-Control-Allow-Headers"), HasSubstr("x-tavrin-token"));

    // The real request needs the header as well; without it the browser keeps the answer from the
    // page even though the service sent it.
    const auto simple = backend.client.Get("/logs", {{"Origin", origin}, {"x-tavrin-token", "s3cret"}});
    EXPECT_EQ(simple->get_header_value("Access-Control-Allow-Origin"), origin);
  }
  // The port is part of an origin, so localhost on 3000 is foreign although localhost on 1420 is
  // allowed.
  const auto foreign = backend.client.Options(
      "/sync-pairs", {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  // /health needs no token, so any page can cause this request, but without the header a browser
  // does not let that page read the answer.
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

  // A wrong query value is reported like a wrong body member: status 422 and a list of problems,
  // each with a msg. Unknown paths and methods below give detail as plain text instead, so clients
  // must expect both forms.
  const auto bad_limit = backend.client.Get("/logs?limit=many");
  ASSERT_EQ(bad_limit->status, 422);
  const json detail = json::parse(bad_limit->body).at("detail");
  ASSERT_TRUE(detail.is_array());
  EXPECT_THAT(detail.at(0).at("msg").get<std::string>(), HasSubstr("limit"));

  const auto log_path = backend.client.Get("/logs/path");
  ASSERT_EQ(log_path->status, 200);
  const std::filesystem::path path = json::parse(log_path->body).at("path").get<std::string>();
  // The path comes from the service and must be the very file it writes to, which is then read
  // directly to find the startup messages.
  EXPECT_EQ(path, backend.process.data_dir() / "logs" / "tavrin.log");
  EXPECT_THAT(file_text(path), HasSubstr("[INFO] tavrin.startup: Starting backend on 127.0.0.1:" +
                                         std::to_string(backend.port)));
  EXPECT_THAT(file_text(path), HasSubstr("[WARNING] tavrin.startup: No API token is set"));

  const auto unknown = backend.client.Get("/no-such-path");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_TRUE(json::parse(unknown->body).at("detail").is_string());
  // The path exists but not for this method, so the answer is 405 and not 404.
  const auto wrong_method = backend.client.Delete("/health");
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_TRUE(json::parse(wrong_method->body).at("detail").is_string());
}

TEST(BackendService, DataDirectoryUnderHomeIsExpandedAndCreated) {
  // No shell sees this value, so the service has to replace the ~ itself, using the home folder
  // its process was given. It must also create every missing folder on the way down to the log.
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
  // Covers both ways of writing a value, a switch without its value, an unknown switch, a stray
  // word, and a bad number from the environment, which counts as a usage error like one from the
  // command line.
  for (const Case& c : {Case{{"--port", "abc"}, {}},
                        Case{{"--port=12.5"}, {}},
                        Case{{"--parent-pid", "me"}, {}},
                        Case{{"--bogus"}, {}},
                        Case{{"positional"}, {}},
                        Case{{"--token"}, {}},
                        Case{{}, {{"TAVRIN_PORT", "eighty"}}}}) {
    // Started without RunningBackend, which would add a --port in front; each row must run with
    // just the arguments it lists.
    BackendProcess process(c.arguments, c.environment);
    EXPECT_EQ(process.wait_for_exit(), 2);
    EXPECT_THAT(process.standard_error(), HasSubstr("usage: tavrin-backend"));
    // A normal start creates the data directory, so its absence shows that the arguments were
    // checked first.
    EXPECT_FALSE(std::filesystem::exists(process.data_dir())) << "nothing may start";
  }
}

TEST(BackendService, NativeReaderSwitchInAnyPositionStartsNoService) {
  const std::string port = std::to_string(free_port());
  // The switch is tried alone, last and between other arguments, since looking at the first
  // argument only would start a full service in the other two cases.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--native-reader"},
        std::vector<std::string>{"--port", port, "--native-reader"},
        std::vector<std::string>{"--token", "x", "--native-reader", "--port=" + port}}) {
    BackendProcess process(arguments);
    // Only the end of the process matters here; its status is left open.
    EXPECT_TRUE(process.wait_for_exit().has_value());
    EXPECT_FALSE(std::filesystem::exists(process.data_dir() / "logs")) << "the service must not start";
    httplib::Client client("127.0.0.1", std::stoi(port));
    // The result of a failed connection converts to false, so this passes when nobody listens on
    // the port.
    EXPECT_FALSE(client.Get("/health"));
  }
}

TEST(BackendService, PortAlreadyInUseExitsWithStatusOne) {
  // A plain socket holds the port, so the clash does not depend on a second service.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address was zeroed, so its port is 0 and the system picks a free one. getsockname then
  // fills in the real port, in network byte order, hence the ntohs below.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

  BackendProcess process({"--port", std::to_string(ntohs(address.sin_port))});
  // Status 1 sets a port in use apart from a usage error, which ends with 2.
  EXPECT_EQ(process.wait_for_exit(), 1);
  ::close(holder);
}

// The port is bound before the scheduler starts: a second service must not run one pass of its
// jobs beside the first.
TEST(BackendService, SecondServiceOnTheSamePortExitsWithStatusOneBeforeScheduling) {
  RunningBackend first;
  ASSERT_TRUE(first.process.wait_until_healthy(first.port));
  // This one has its own data directory, so the port is the only thing the two services compete
  // for.
  BackendProcess second({"--port", std::to_string(first.port)});
  EXPECT_EQ(second.wait_for_exit(), 1);
  EXPECT_THAT(file_text(second.data_dir() / "logs/tavrin.log"),
              Not(HasSubstr("Background sync scheduler started")));
}

// Every file of `folder` and below with its content.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& folder) {
  // Maps each full path to the file's whole text, so comparing two results shows a file that was
  // added, removed or changed. Folders are not recorded, so a new empty one makes no difference.
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) contents[entry.path().string()] = file_text(entry.path());
  }
  return contents;
}

TEST(BackendService, SecondServiceOnTheSameDataDirectoryRefusesAndWritesNothing) {
  RunningBackend first;
  ASSERT_TRUE(first.process.wait_until_healthy(first.port));
  const auto before = folder_contents(first.process.data_dir());
  // Makes sure that the picture taken beforehand holds something: two empty maps would compare
  // equal and prove nothing.
  ASSERT_TRUE(before.contains((first.process.data_dir() / "logs/tavrin.log").string()));

  // RunningBackend picks a new port, so the shared data directory is the only reason left for the
  // second service to stop.
  RunningBackend second({}, {{"TAVRIN_DATA_DIR", first.process.data_dir().string()}});
  const auto status = second.process.wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  // The reason goes to standard error, because the log lies in the directory that belongs to the
  // first service and must stay as it was.
  EXPECT_THAT(second.process.standard_error(),
              HasSubstr("Another backend is already running with the data directory " +
                        first.process.data_dir().string() + "."));
  EXPECT_EQ(folder_contents(first.process.data_dir()), before);
  // The first service must go on answering after the second one was turned away.
  EXPECT_TRUE(first.client.Get("/health"));
}

// Owner-only, whether the service makes them or finds them made wider.
TEST(BackendService, DataDirectoryAndDatabaseAreOwnerOnly) {
  namespace fs = std::filesystem;
  const std::vector<std::string> folders = {"", "logs", "google_accounts"};
  // SQLite keeps recent changes in the -wal file and its index in the -shm file, so they need the
  // same protection as the database. Both exist while the database is open, which is why they are
  // checked with the service still running.
  const std::vector<std::string> database_files = {"sync_state.db", "sync_state.db-wal",
                                                   "sync_state.db-shm"};
  for (const bool found_wider : {false, true}) {
    TempDir folder;
    const fs::path data = folder / "data";
    if (found_wider) {
      for (const std::string& name : folders) {
        fs::create_directories(data / name);
        // Set explicitly, because the umask narrows what create_directories grants and the folder
        // might not start out open to everyone.
        fs::permissions(data / name, fs::perms::all);
      }
      for (const std::string& name : database_files) {
        // Creates an empty file, which SQLite accepts as a new database, so the service can start
        // on it and must then narrow its permissions.
        std::ofstream(data / name).close();
        fs::permissions(data / name, fs::perms::all);
      }
    }
    RunningBackend backend({}, {{"TAVRIN_DATA_DIR", data.string()}});
    ASSERT_TRUE(backend.process.wait_until_healthy(backend.port))
        << backend.process.standard_error();
    for (const std::string& name : folders) {
      // Compared for equality: owner_all is 0700, so one extra bit for group or others fails, and
      // so does a missing one for the owner. The files below must be exactly 0600.
      EXPECT_EQ(fs::status(data / name).permissions(), fs::perms::owner_all)
          << name << (found_wider ? " found wider" : " made");
    }
    for (const std::string& name : database_files) {
      EXPECT_EQ(fs::status(data / name).permissions(),
                fs::perms::owner_read | fs::perms::owner_write)
          << name << (found_wider ? " found wider" : " made");
    }
  }
}

TEST(BackendService, EndsWithStatusZeroSoonAfterItsParentDies) {
  TempDir folder;
  // A sleeping process plays the parent. It did not start the service, so the service must go by
  // the id it is given.
  const pid_t parent = test::spawn_process("/bin/sleep", {"60"}, {}, folder / "out.txt");
  RunningBackend backend({"--parent-pid", std::to_string(parent)});
  ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));

  ::kill(parent, SIGKILL);
  // A killed child keeps its process id as a zombie until it is waited for, so the clock starts
  // only after this wait.
  ASSERT_TRUE(test::wait_for_exit(parent, 5s));
  const auto died = std::chrono::steady_clock::now();
  // Waits longer than the 1.5 seconds allowed below, so a slow end is told apart from one that
  // never comes or has the wrong status.
  EXPECT_EQ(backend.process.wait_for_exit(3s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - died, 1500ms);
}

TEST(BackendService, StopSignalsEndTheServiceCleanly) {
  // A parent id of 1 or less starts no watch: the service keeps running until it is told to stop.
  for (const int stop_signal : {SIGTERM, SIGINT}) {
    RunningBackend backend({"--parent-pid", "1"});
    ASSERT_TRUE(backend.process.wait_until_healthy(backend.port));
    backend.process.send_signal(stop_signal);
    // Status 0 means that the service handled the signal and finished by itself; a process killed
    // by the signal would have no normal exit status.
    EXPECT_EQ(backend.process.wait_for_exit(), 0);
  }
}

TEST(BackendService, StartupFailureIsLoggedAndEndsTheProcess) {
  TempDir folder;
  // A plain file stands where the parent folder of the data directory should be, so creating that
  // directory must fail whatever the user's rights are.
  std::ofstream(folder / "plain-file") << "not a folder";
  // The arguments themselves are valid, so the failure comes from the start and not from the usage
  // check.
  BackendProcess process({"--port", std::to_string(free_port())},
                         {{"TAVRIN_DATA_DIR", (folder / "plain-file" / "data").string()}});
  const auto status = process.wait_for_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  // Read from standard error, since no log file can exist below a plain file.
  EXPECT_THAT(process.standard_error(), HasSubstr("Backend failed during startup"));
}

}  // namespace
}  // namespace tavrin
