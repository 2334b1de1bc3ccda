// A local HTTPS server for one test: a certificate authority and a server certificate of its own,
// made with openssl when it starts and trusted only through ca_file(); a free loopback port; files
// served from memory, whole, in chunks without a length, or cut off halfway.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace httplib {
class SSLServer;
}

namespace tavrin::test {

class HttpsTestServer {
 public:
  enum class Delivery {
    whole,     // with its Content-Length
    chunked,   // chunked transfer coding, no Content-Length
    cut_off,   // the full Content-Length, then half of the bytes and a closed connection
    redirect,  // 302 to the address in the body
  };

  // Writes its keys and certificates into `folder`, starts listening and returns once it answers.
  explicit HttpsTestServer(const std::filesystem::path& folder);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  // "https://127.0.0.1:PORT" + `path`
  std::string url(const std::string& path) const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Serves `body` at `path` from now on; other paths answer 404.
  void serve(const std::string& path, std::string body, Delivery delivery = Delivery::whole);

 private:
  struct Route {
    std::string body;
    Delivery delivery;
  };

  std::filesystem::path ca_file_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;  // guards routes_, read by the server's threads
  std::map<std::string, Route> routes_;
};

}  // namespace tavrin::test
