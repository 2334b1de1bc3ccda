/*
 * Runs an HTTPS server on loopback whose certificate is signed by a CA made for that one instance.
 * The constructor creates the certificates, installs a single catch-all GET handler, binds a port
 * and then starts the listening thread. Each request is looked up in a route table that serve()
 * fills from the test's thread, so both sides take the same mutex.
 */
#include "support/https_test_server.h"

#include <httplib.h>

#include <stdexcept>

#include "support/run_tool.h"
#include "support/wait_until.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// A P-256 key and a certificate for `subject`, self-signed or signed by the CA in `issuer`.
std::vector<std::string> certificate_request(const fs::path& key, const fs::path& certificate,
                                             const std::string& subject) {
  return {"req",
          "-x509",
          "-new",
          "-newkey",
          "ec",
          "-pkeyopt",
          "ec_paramgen_curve:prime256v1",
          "-nodes",
          "-keyout",
          key.string(),
          "-out",
          certificate.string(),
          "-days",
          "2",
          "-subj",
          subject};
}

void make_certificates(const fs::path& folder) {
  run_tool("openssl", certificate_request(folder / "ca.key", folder / "ca.pem", "/CN=Test CA"));
  auto server = certificate_request(folder / "server.key", folder / "server.pem", "/CN=127.0.0.1");
  server.insert(server.end(),
                {"-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-addext",
                 "basicConstraints=critical,CA:FALSE", "-CA", (folder / "ca.pem").string(),
                 "-CAkey", (folder / "ca.key").string()});
  run_tool("openssl", server);
}

}  // namespace

HttpsTestServer::HttpsTestServer(const fs::path& folder) : ca_file_(folder / "ca.pem") {
  make_certificates(folder);
  server_ = std::make_unique<httplib::SSLServer>((folder / "server.pem").c_str(),
                                                 (folder / "server.key").c_str());
  if (!server_->is_valid()) throw std::runtime_error("the test HTTPS server cannot start");
  server_->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    const auto route = routes_.find(request.path);
    if (route == routes_.end()) {
      response.status = 404;
      return;
    }
    // The content providers below run after this handler has returned and released the lock.
    // Sharing their own copy of the body keeps the bytes alive and unchanged even if serve()
    // replaces the route meanwhile.
    const auto body = std::make_shared<std::string>(route->second.body);
    switch (route->second.delivery) {
      case Delivery::whole:
        response.set_content(*body, "application/octet-stream");
        break;
      case Delivery::chunked:
        response.set_chunked_content_provider(
            "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
              // A body of 10000 bytes goes out as 4096, 4096 and 1808 bytes; the next call, at
              // offset 10000, ends the transfer. An empty body ends on the first call.
              if (offset == body->size()) {
                sink.done();
              } else {
                sink.write(body->data() + offset,
                           std::min<std::size_t>(4096, body->size() - offset));
              }
              return true;
            });
        break;
      case Delivery::cut_off:
        // Answering false after the first half makes the server close the connection.
        response.set_content_provider(
            body->size(), "application/octet-stream",
            [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // For 10 bytes the first call sends 5 and the next, at offset 5, gives up, although
              // the announced length was 10.
              if (offset >= body->size() / 2) return false;
              return sink.write(body->data() + offset, body->size() / 2 - offset);
            });
        break;
      case Delivery::redirect:
        response.set_redirect(*body);
        break;
    }
  });
  // Binding before the thread starts means port_ is settled by the time url() can be called.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test HTTPS server cannot bind a port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!wait_until([this] { return server_->is_running(); })) {
    // A constructor that throws gets no destructor call, and destroying a thread that is still
    // joinable terminates the process, so the thread is ended here first.
    server_->stop();
    thread_.join();
    throw std::runtime_error("the test HTTPS server did not start");
  }
}

HttpsTestServer::~HttpsTestServer() {
  // stop() makes listen_after_bind() return; joining first would wait forever.
  server_->stop();
  thread_.join();
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsTestServer::serve(const std::string& path, std::string body, Delivery delivery) {
  std::lock_guard lock(mutex_);
  routes_[path] = {std::move(body), delivery};
}

}  // namespace tavrin::test
