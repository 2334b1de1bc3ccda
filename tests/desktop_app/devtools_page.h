// A page of a web view, driven through the Chrome DevTools protocol that QtWebEngine opens when
// QTWEBENGINE_REMOTE_DEBUGGING is set: one WebSocket to the page, Runtime.evaluate over it.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::test {

class DevToolsPage {
 public:
  // Connects to the first page whose address begins with `url_prefix`, waiting up to `timeout`
  // for the web view to list it. Throws when there is none.
  DevToolsPage(int port, const std::string& url_prefix,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~DevToolsPage();
  DevToolsPage(const DevToolsPage&) = delete;
  DevToolsPage& operator=(const DevToolsPage&) = delete;

  // Returns once the page's document at its address has loaded (not the empty document it
  // starts with); throws after `timeout`.
  void wait_until_loaded(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The value of `expression`, awaited when it is a promise. Throws with the page's exception
  // text when it throws or rejects.
  nlohmann::json evaluate(const std::string& expression);

  // Makes the page see `scheme` ("light", "dark", or "" for the system's) as the user's choice.
  void prefer_color_scheme(const std::string& scheme);

 private:
  // The result of a protocol command; throws when the page answers an error.
  nlohmann::json call(const std::string& method, const nlohmann::json& params);
  void send_text(const std::string& text);
  std::string receive_text();
  void receive_exactly(char* into, std::size_t size);

  std::string url_prefix_;
  int fd_ = -1;
  int next_id_ = 1;
};

}  // namespace tavrin::test
