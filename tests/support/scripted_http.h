// An HttpTransport double: every transport it makes records its requests here and answers through
// the function the test gives, which may also throw AppError to inject a network failure.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_transport.h"

namespace tavrin::test {

class ScriptedHttp {
 public:
  using Script = std::function<TransportResponse(const TransportRequest&)>;

  explicit ScriptedHttp(Script script) : script_(std::move(script)) {}

  std::unique_ptr<HttpTransport> make_transport() { return std::make_unique<Transport>(*this); }

  std::vector<TransportRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  class Transport final : public HttpTransport {
   public:
    explicit Transport(ScriptedHttp& owner) : owner_(owner) {}
    TransportResponse send(const TransportRequest& request) override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.requests_.push_back(request);
      }
      return owner_.script_(request);
    }

   private:
    ScriptedHttp& owner_;
  };

  Script script_;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<TransportRequest> requests_;
};

// A JSON answer with `status`.
inline TransportResponse json_answer(int status, const std::string& body) {
  return {status, {{"content-type", "application/json; charset=UTF-8"}}, body};
}

}  // namespace tavrin::test
