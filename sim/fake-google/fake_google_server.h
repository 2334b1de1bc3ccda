// The fake Google service as one HTTP server on 127.0.0.1: OAuth, Calendar v3 and userinfo on
// Google's paths, the admin surface under /_sim, and around every request to Google's surface
// the fault rules (which may also cut the connection instead of answering) and the request log.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "batch_requests.h"
#include "calendar_store.h"
#include "events_api.h"
#include "fault_rules.h"
#include "oauth_server.h"
#include "request_log.h"
#include "routes.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace fake_google {

class FakeGoogleServer {
 public:
  FakeGoogleServer();
  ~FakeGoogleServer();
  FakeGoogleServer(const FakeGoogleServer&) = delete;
  FakeGoogleServer& operator=(const FakeGoogleServer&) = delete;

  // Binds 127.0.0.1:`port` (0 takes a free one) and returns the bound port, or nothing.
  std::optional<int> bind(int port);
  // "http://127.0.0.1:PORT", once bound.
  const std::string& base_url() const { return base_url_; }
  // Serves on a thread of its own; returns once connections are being accepted, false when
  // the server could not start.
  bool start();
  // Cuts injected delays short, stops serving and waits for the serving thread.
  void stop();

 private:
  void dispatch(const httplib::Request& raw, httplib::Response& answer);
  // The answer to a request to Google's surface, logged and subject to the fault rules; nothing
  // when a fault withholds the answer and the connection is to be cut.
  std::optional<FakeResponse> answer_google(const FakeRequest& request, const Route* route);
  // Each call of a batch is carried out as if sent alone, one after another; the batch's answer
  // is one, so a fault that withholds the answer of any call withholds it for all.
  std::optional<FakeResponse> answer_batch(const FakeRequest& envelope);
  struct CallAnswers {
    std::vector<FakeResponse> responses;  // in the order of the calls
    bool drop_answer = false;             // a fault withholds the batch's answer
  };
  CallAnswers answer_calls(std::vector<BatchCall>& calls);
  // Calls a batch may make: Calendar's, not OAuth's nor the admin surface's.
  const Route* calendar_route(FakeRequest& request) const;
  FakeResponse answer_with_faults(const FakeRequest& request, const Route* route,
                                  const std::optional<Fault>& fault);

  OAuthServer oauth_;
  CalendarStore calendars_;
  FaultRules faults_;
  RequestLog log_;
  ApiKnobs knobs_;
  Routes routes_;
  std::atomic<int> batches_{0};  // numbers the batches in the request log
  std::string base_url_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
};

}  // namespace fake_google
