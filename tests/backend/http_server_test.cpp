// The HTTP server's handling of connections: clients that idle on their connections or send a
// request slowly never keep the workers from a client that asks, idle connections are closed
// after the keep-alive time, the longest-waiting first when too many wait, and what the server
// holds back of an answer never keeps a client waiting.
#include "http_server.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/backend_process.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A server with /health on a free port, served until the test ends.
class ServerUnderTest {
 public:
  explicit ServerUnderTest(const HttpServerLimits& limits) : server_(limits) {
    server_.Get("/health", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("ok", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content("echo:" + request.body, "text/plain");
    });
    // A client that stalls inside a request would otherwise be given up on after this long; the
    // tests must show it is not waited for at all.
    server_.set_read_timeout(60);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ServerUnderTest() {
    // The library ignores a stop until its accept loop runs.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }

 private:
  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpServer, IdleAndSlowClientsNeverKeepTheWorkersFromAClientThatAsks) {
  ServerUnderTest server({.resident_workers = 1, .max_workers = 2, .keep_alive = 60s});
  std::vector<std::unique_ptr<RawConnection>> silent;
  std::vector<std::unique_ptr<RawConnection>> idle;
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int index = 0; index < 8; ++index) {
    silent.push_back(std::make_unique<RawConnection>(server.port()));
    idle.push_back(std::make_unique<RawConnection>(server.port()));
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    slow.back()->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // Kept alive after an answer, as a browser keeps its connections.
  for (const auto& client : idle) {
    client->send(kHealthRequest);
    ASSERT_NE(client->receive_until("ok", 10s).find("200 OK"), std::string::npos);
  }

  httplib::Client asking("127.0.0.1", server.port());
  asking.set_read_timeout(10s);
  const auto answer = asking.Get("/health");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // A slow request is answered once its head is complete.
  for (const auto& client : slow) client->send("\r\n");
  for (const auto& client : slow) {
    EXPECT_NE(client->receive_until("ok", 10s).find("200 OK"), std::string::npos);
  }
}

// Requests that arrive together are parsed from one buffer, and a client that waits for
// "100 Continue" before it sends its body must be told so before the answer is complete.
TEST(HttpServer, RequestsSentTogetherAndBodiesSentAfterContinueAreAnswered) {
  ServerUnderTest server({.keep_alive = 60s});
  RawConnection pipelined(server.port());
  pipelined.send(kHealthRequest + kHealthRequest + kHealthRequest);
  for (int answer = 0; answer < 3; ++answer) {
    EXPECT_NE(pipelined.receive_until("ok", 10s).find("200 OK"), std::string::npos) << answer;
  }

  RawConnection continued(server.port());
  continued.send(
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
      "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_NE(continued.receive_until("\r\n\r\n", 10s).find("100 Continue"), std::string::npos);
  continued.send("hello");
  EXPECT_NE(continued.receive_until("echo:hello", 10s).find("200 OK"), std::string::npos);
}

TEST(HttpServer, IdleConnectionsCloseAfterTheKeepAliveOrOldestFirstBeyondTheLimit) {
  struct Case {
    std::chrono::seconds keep_alive;
    std::size_t max_idle;
    std::vector<bool> closed;  // per connection, in the order they were opened
  };
  for (const Case& c :
       {Case{1s, 128, {true, true}}, Case{60s, 3, {true, true, false, false, false}}}) {
    SCOPED_TRACE(c.keep_alive.count());
    // One worker parks the connections in the order they were accepted.
    ServerUnderTest server({.resident_workers = 1,
                            .max_workers = 1,
                            .keep_alive = c.keep_alive,
                            .max_idle_connections = c.max_idle});
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (std::size_t index = 0; index < c.closed.size(); ++index) {
      clients.push_back(std::make_unique<RawConnection>(server.port()));
      // Answered, so the connection waits in its place before the next one is opened.
      clients.back()->send(kHealthRequest);
      ASSERT_NE(clients.back()->receive_until("ok", 10s).find("200 OK"), std::string::npos);
    }
    for (std::size_t index = 0; index < c.closed.size(); ++index) {
      if (c.closed[index]) {
        EXPECT_TRUE(clients[index]->receive_until_closed(10s)) << index;
      }
    }
    for (std::size_t index = 0; index < c.closed.size(); ++index) {
      if (!c.closed[index]) {
        EXPECT_FALSE(clients[index]->receive_until_closed(0ms)) << index;
      }
    }
  }
}

}  // namespace
}  // namespace tavrin
