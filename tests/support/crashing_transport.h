// A transport that stops the process, as far as a sync run can tell, at a chosen request: before
// sending it, or after Google handled it and before its answer arrives. Tests catch the crash
// around the run and go on as a restarted service would.
#pragma once

#include <memory>
#include <optional>

#include "platform/http_transport.h"

namespace tavrin::test {

// Deliberately not a std::exception: nothing in the product may take it for the failure of one
// event and go on.
struct SimulatedCrash {};

struct CrashPlan {
  int at = 0;               // the request, counted from 1, at which the process stops; 0: never
  bool after_send = false;  // the request reaches Google and only its answer is lost
  int seen = 0;
  std::optional<TransportRequest> lost;  // the request whose answer was lost
};

class CrashingTransport final : public HttpTransport {
 public:
  explicit CrashingTransport(CrashPlan& plan) : plan_(plan), real_(make_curl_transport()) {}

  TransportResponse send(const TransportRequest& request) override {
    if (plan_.at == 0 || ++plan_.seen < plan_.at) return real_->send(request);
    plan_.at = 0;
    if (plan_.after_send) {
      real_->send(request);
      plan_.lost = request;
    }
    throw SimulatedCrash{};
  }

 private:
  CrashPlan& plan_;
  std::unique_ptr<HttpTransport> real_;
};

}  // namespace tavrin::test
