#include "devtools_page.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include <httplib.h>

#include "support/wait_until.h"

namespace tavrin::test {
namespace {

using nlohmann::json;

// The WebSocket address of the page, or "" while the web view does not list it yet.
std::string page_socket_path(int port, const std::string& url_prefix) {
  httplib::Client client("127.0.0.1", port);
  const auto answer = client.Get("/json/list");
  if (!answer || answer->status != 200) return "";
  for (const json& target : json::parse(answer->body, nullptr, false)) {
    if (target.value("type", "") != "page") continue;
    if (!target.value("url", "").starts_with(url_prefix)) continue;
    const std::string address = target.value("webSocketDebuggerUrl", "");
    const auto path = address.find('/', address.find("//") + 2);
    return path == std::string::npos ? "" : address.substr(path);
  }
  return "";
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to the DevTools port");
  }
  // No evaluation of ours takes this long; a page that never answers fails the test instead.
  const timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) throw std::runtime_error("the DevTools connection closed");
    sent += static_cast<std::size_t>(count);
  }
}

}  // namespace

DevToolsPage::DevToolsPage(int port, const std::string& url_prefix,
                           std::chrono::milliseconds timeout)
    : url_prefix_(url_prefix) {
  std::string path;
  if (!wait_until([&] { return !(path = page_socket_path(port, url_prefix)).empty(); }, timeout)) {
    throw std::runtime_error("no page under " + url_prefix);
  }
  fd_ = connect_loopback(port);
  send_all(fd_,
           "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    char c;
    receive_exactly(&c, 1);
    head += c;
  }
  if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("no WebSocket: " + head);
}

DevToolsPage::~DevToolsPage() {
  if (fd_ >= 0) ::close(fd_);
}

void DevToolsPage::wait_until_loaded(std::chrono::milliseconds timeout) {
  // The empty document the page begins with is complete too, and its context may go away in the
  // middle of an evaluation.
  const std::string loaded_here =
      "document.readyState === 'complete' && location.href.startsWith(" + json(url_prefix_).dump() +
      ")";
  const bool loaded = wait_until(
      [&] {
        try {
          return evaluate(loaded_here) == true;
        } catch (const std::runtime_error&) {
          return false;
        }
      },
      timeout);
  if (!loaded) throw std::runtime_error("the page did not load");
}

json DevToolsPage::evaluate(const std::string& expression) {
  const json result =
      call("Runtime.evaluate",
           {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (result.contains("exceptionDetails")) {
    const json& details = result["exceptionDetails"];
    throw std::runtime_error(details.contains("exception")
                                 ? details["exception"].value("description", details.dump())
                                 : details.dump());
  }
  return result["result"].value("value", json(nullptr));
}

void DevToolsPage::prefer_color_scheme(const std::string& scheme) {
  call("Emulation.setEmulatedMedia",
       {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}});
}

json DevToolsPage::call(const std::string& method, const json& params) {
  const int id = next_id_++;
  send_text(json{{"id", id}, {"method", method}, {"params", params}}.dump());
  for (;;) {
    const json message = json::parse(receive_text());
    if (message.value("id", 0) != id) continue;  // an event, or an answer to an earlier call
    if (message.contains("error")) throw std::runtime_error(message["error"].dump());
    return message["result"];
  }
}

// One masked text frame, as every client frame must be (RFC 6455, 5.3).
void DevToolsPage::send_text(const std::string& text) {
  std::string frame{static_cast<char>(0x81)};
  const std::size_t size = text.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  }
  static std::mt19937 random{std::random_device{}()};
  char mask[4];
  for (char& byte : mask) byte = static_cast<char>(random());
  frame.append(mask, 4);
  for (std::size_t i = 0; i < size; ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  send_all(fd_, frame);
}

// The next whole message, joined from its fragments; control frames are skipped.
std::string DevToolsPage::receive_text() {
  std::string message;
  for (;;) {
    unsigned char head[2];
    receive_exactly(reinterpret_cast<char*>(head), 2);
    std::uint64_t size = head[1] & 0x7f;
    const int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (extra) {
      unsigned char bytes[8];
      receive_exactly(reinterpret_cast<char*>(bytes), extra);
      size = 0;
      for (int i = 0; i < extra; ++i) size = (size << 8) | bytes[i];
    }
    std::string payload(size, '\0');
    receive_exactly(payload.data(), size);
    const int opcode = head[0] & 0x0f;
    if (opcode == 0x8) throw std::runtime_error("the page closed the DevTools connection");
    if (opcode >= 0x8) continue;
    message += payload;
    if (head[0] & 0x80) return message;
  }
}

void DevToolsPage::receive_exactly(char* into, std::size_t size) {
  std::size_t received = 0;
  while (received < size) {
    const ssize_t count = ::recv(fd_, into + received, size - received, 0);
    if (count <= 0) throw std::runtime_error("the DevTools connection closed");
    received += static_cast<std::size_t>(count);
  }
}

}  // namespace tavrin::test
