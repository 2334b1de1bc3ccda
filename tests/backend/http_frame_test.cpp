// The HTTP frame in-process: routing with path parameters, error answers of every kind, the
// catch-all that logs an unexpected error with its stack, and the /logs endpoint's limits.
#include "http_frame.h"

#include <algorithm>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "log_utils.h"
#include "paths.h"
#include "util/app_error.h"

namespace tavrin {

// Outside the anonymous namespace: only exported names appear in a stack trace.
void throw_from_a_broken_endpoint() { throw std::out_of_range("kaboom"); }

namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

// A frame with the frame endpoints and a few test routes, serving on a free port.
class FrameTest : public ::testing::Test {
 protected:
  // Routes are registered before the port is bound and the serving thread starts, so no request
  // can meet a half-filled route table. The frame endpoints added first include the /health and
  // /logs that later tests ask for.
  void SetUp() override {
    add_frame_endpoints(frame_, activity_log_);
    frame_.add_route("GET", "/boom", [](const HttpRequest&) -> nlohmann::ordered_json {
      throw_from_a_broken_endpoint();
      return {};
    });
    // An AppError thrown without a status counts as unexpected: the client gets the plain 500
    // sentence, and the error's own text goes to the log only.
    frame_.add_route("GET", "/unexpected-app-error", [](const HttpRequest&) -> nlohmann::ordered_json {
      throw AppError("no status for the user");
    });
    // The path picks the failure: /answers/404 throws the sentence with status 404, while 422
    // throws two field errors, each with its location and its message.
    frame_.add_route("POST", "/answers/{status}", [](const HttpRequest& request) -> nlohmann::ordered_json {
      const int status = std::stoi(request.path_param("status"));
      if (status == 422) {
        throw AppError::invalid_fields({{{"body", "days_back"}, "days_back must be an integer."},
                                        {{"body", "enabled"}, "enabled must be a boolean."}});
      }
      throw AppError("Sync pair not found", status);
    });
    // The second parameter may span slashes, so the closing /hide has to be matched from the end
    // of the path. The handler echoes both parameters to show where the path was split.
    frame_.add_route("POST", "/calendar/events/{pair_id}/{outlook_id:path}/hide",
                     [](const HttpRequest& request) {
                       return nlohmann::ordered_json{{"pair", request.path_param("pair_id")},
                                                     {"event", request.path_param("outlook_id")}};
                     });
    frame_.add_pieces_route("GET", "/pieces", [this](const HttpRequest&) {
      return JsonPieces{{std::make_shared<const std::string>("{\"big\":\""), big_,
                         std::make_shared<const std::string>("\"}")}};
    });
    // Port 0 lets the system choose a free port. The client needs the number, so binding comes
    // first; the blocking serve() then gets a thread of its own.
    const auto port = frame_.bind(0);
    ASSERT_TRUE(port);
    port_ = *port;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    server_ = std::thread([this] { frame_.serve(); });
  }
  // Stopping makes serve() return, which lets the join finish. Without the join, destroying a
  // thread that is still joinable would end the whole test process.
  void TearDown() override {
    frame_.stop();
    server_.join();
  }

  // Must equal the token given to frame_ below. The /health requests further down go without it
  // and still expect 200.
  httplib::Headers token() const { return {{"x-tavrin-token", "t0ken"}}; }

  // Declared before frame_, which takes it in its constructor: members are built in the order of
  // declaration and destroyed in reverse.
  ActivityLog activity_log_{get_logger("tavrin.backend")};
  HttpFrame frame_{activity_log_, std::string("t0ken")};
  // Larger than a socket's buffer, so that it is written in several turns.
  const std::shared_ptr<const std::string> big_ =
      std::make_shared<const std::string>(3 * 1024 * 1024, 'x');
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::thread server_;
};

TEST_F(FrameTest, UnexpectedErrorsBecomeALogged500WithTheThrowersStack) {
  for (const char* path : {"/boom", "/unexpected-app-error"}) {
    const auto answer = client_->Get(path, token());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(json::parse(answer->body), json({{"detail", "Internal server error"}}));
  }
  // The two newest lines come oldest first, so index 0 holds the /boom request and index 1 the one
  // after it.
  const auto lines = activity_log_.newest(2);
  EXPECT_THAT(lines[0], HasSubstr("] ERROR: Unhandled request error for GET /boom: kaboom"));
  EXPECT_THAT(lines[1], HasSubstr("ERROR: Unhandled request error for GET /unexpected-app-error: no status for the user"));

  std::ifstream file(get_log_path());
  const std::string log((std::istreambuf_iterator<char>(file)), {});
  // The text searched for ends with the line break right after the message, so the stack has to
  // follow on lines of its own. The 4000 characters from there on must name the throwing function.
  const auto record = log.find("[ERROR] tavrin.backend: Unhandled request error for GET /boom: kaboom\n");
  ASSERT_NE(record, std::string::npos);
  EXPECT_THAT(log.substr(record, 4000), HasSubstr("throw_from_a_broken_endpoint"));
}

TEST_F(FrameTest, AppErrorsAnswerTheirStatusAndSentence) {
  for (const int status : {400, 404, 409, 503}) {
    const auto answer = client_->Post("/answers/" + std::to_string(status), token(), "", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(json::parse(answer->body), json({{"detail", "Sync pair not found"}}));
  }
  // For 422 the detail is a list with one entry per field instead of a single sentence, in the
  // order the errors were thrown.
  const auto invalid = client_->Post("/answers/422", token(), "", "application/json");
  EXPECT_EQ(invalid->status, 422);
  const json detail = json::parse(invalid->body).at("detail");
  ASSERT_EQ(detail.size(), 2u);
  EXPECT_EQ(detail[0].at("msg"), "days_back must be an integer.");
  EXPECT_EQ(detail[0].at("loc"), json({"body", "days_back"}));
  EXPECT_EQ(detail[1].at("msg"), "enabled must be a boolean.");
  EXPECT_TRUE(activity_log_.newest(10).empty()) << "expected errors are not logged";
}

TEST_F(FrameTest, RestOfPathParameterTakesSlashesAndDecodedCharacters) {
  struct Case {
    const char* path;
    const char* event;
  };
  // In the third path %2F and %20 reach the handler as a slash and a space. In the last one only
  // the final /hide belongs to the route, which leaves "hx:ab/hide" as the event's id.
  for (const Case& c : {Case{"/calendar/events/pair_1/4711/hide", "4711"},
                        Case{"/calendar/events/pair_1/a/b/c/hide", "a/b/c"},
                        Case{"/calendar/events/pair_1/x%2Fy%20z/hide", "x/y z"},
                        Case{"/calendar/events/pair_1/hx:ab/hide/hide", "hx:ab/hide"}}) {
    const auto answer = client_->Post(c.path, token(), "", "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << c.path;
    EXPECT_EQ(json::parse(answer->body), json({{"pair", "pair_1"}, {"event", c.event}})) << c.path;
  }
}

// The body is 8 bytes of opening, 3,145,728 of filler and 2 of closing. Comparing it whole would
// show a piece that was lost, repeated or cut short between two writes.
TEST_F(FrameTest, PiecesAreAnsweredWholeAndInOrder) {
  const auto answer = client_->Get("/pieces", token());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(answer->body, "{\"big\":\"" + *big_ + "\"}");
}

TEST_F(FrameTest, LogsAnswersTheNewestLinesOldestFirst) {
  for (int i = 1; i <= 7; ++i) activity_log_.log("entry " + std::to_string(i));
  struct Case {
    const char* query;
    std::size_t count;
    const char* first;
  };
  // With seven entries, a limit of 5 leaves entries 3 to 7. A limit above the number of entries
  // answers them all, and zero or a negative one answers an empty list, not an error.
  for (const Case& c : {Case{"", 7, "entry 1"}, Case{"?limit=5", 5, "entry 3"},
                        Case{"?limit=+2", 2, "entry 6"}, Case{"?limit=500", 7, "entry 1"},
                        Case{"?limit=0", 0, ""}, Case{"?limit=-4", 0, ""}}) {
    const auto answer = client_->Get(std::string("/logs") + c.query, token());
    ASSERT_EQ(answer->status, 200) << c.query;
    const json logs = json::parse(answer->body).at("logs");
    ASSERT_EQ(logs.size(), c.count) << c.query;
    // front() and back() must not be called on an empty array, so the cases that expect no lines
    // stop at the size check.
    if (c.count > 0) {
      EXPECT_THAT(logs.front().get<std::string>(), HasSubstr(c.first));
      EXPECT_THAT(logs.back().get<std::string>(), HasSubstr("entry 7"));
    }
  }
  // Anything but a whole number is refused instead of falling back to the default. An empty value
  // is refused too, although leaving the parameter out is fine.
  for (const char* bad : {"?limit=five", "?limit=2.5", "?limit=", "?limit=%201"}) {
    EXPECT_EQ(client_->Get(std::string("/logs") + bad, token())->status, 422) << bad;
  }
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// Clients that connect together and keep their connections, as an open interface and local
// scripts do. A connection dropped from a full listen queue is retried a second later; an answer
// held back for the client's delayed acknowledgement waits some 40 ms.
TEST_F(FrameTest, ClientsConnectingTogetherAreAnsweredWithoutStalls) {
  using Milliseconds = std::chrono::duration<double, std::milli>;
  constexpr int kClients = 20;
  constexpr int kRequestsEach = 10;
  // Each thread appends to the vector at its own index, and the outer vector is sized beforehand
  // and never grows, so no lock is needed.
  std::vector<std::vector<double>> timings(kClients);
  // Releases the threads once all 20 have arrived. A client connects at its first request, which
  // comes after the wait, so the connections reach the listen queue nearly together.
  std::latch start(kClients);
  {
    // The inner block joins the threads: each jthread joins when the vector is destroyed, so all
    // 200 timings are there before they are merged.
    std::vector<std::jthread> clients;
    for (int index = 0; index < kClients; ++index) {
      clients.emplace_back([&, index] {
        httplib::Client client("127.0.0.1", port_);
        client.set_keep_alive(true);
        client.set_tcp_nodelay(true);
        start.arrive_and_wait();
        for (int request = 0; request < kRequestsEach; ++request) {
          const auto sent = std::chrono::steady_clock::now();
          const auto answer = client.Get("/health");
          timings[index].push_back(Milliseconds(std::chrono::steady_clock::now() - sent).count());
          EXPECT_TRUE(answer && answer->status == 200);
        }
      });
    }
  }
  std::vector<double> all;
  for (const auto& timing : timings) all.insert(all.end(), timing.begin(), timing.end());
  std::sort(all.begin(), all.end());
  // The median catches a delay that hits most answers, such as the 40 ms acknowledgement wait. The
  // slowest answer is checked as well, because a single connection retried after a second would
  // hardly move the median.
  EXPECT_LT(all[all.size() / 2], 20.0);
  EXPECT_LT(all.back(), 500.0);
}

TEST(FrameRun, HooksRunAroundServingAndNotWhenThePortIsTaken) {
  ActivityLog activity_log(get_logger("tavrin.backend"));
  // Binding alone occupies the port, so the holder never has to serve.
  HttpFrame holder(activity_log, std::nullopt);
  const int taken_port = *holder.bind(0);

  for (const bool port_is_free : {true, false}) {
    HttpFrame frame(activity_log, std::nullopt);
    std::vector<std::string> events;
    frame.on_start([&] { events.push_back("start"); });
    frame.on_stop([&] { events.push_back("stop"); });
    if (port_is_free) {
      // A stop asked for before serving begins must still end the run.
      frame.stop();
      EXPECT_EQ(frame.run(0), 0);
      EXPECT_EQ(events, (std::vector<std::string>{"start", "stop"}));
    } else {
      // A taken port makes run() return 1 before the start hook, and the stop hook stays silent
      // too, so a hook may rely on the port being held.
      EXPECT_EQ(frame.run(taken_port), 1);
      EXPECT_THAT(events, ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace tavrin
