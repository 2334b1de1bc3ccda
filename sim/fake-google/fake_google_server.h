// The fake Google service as one HTTP server on 127.0.0.1: OAuth, Calendar v3 and userinfo on
// Google's paths, the admin surface under /_sim, and around every request to Google's surface
// the fault rules (which may also cut the connection instead of answering) and the request log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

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
  FakeResponse answer_with_faults(const FakeRequest& request, const Route* route,
                                  const std::optional<Fault>& fault);

  OAuthServer oauth_;
  CalendarStore calendars_;
  FaultRules faults_;
  RequestLog log_;
  ApiKnobs knobs_;
  Routes routes_;
  std::string base_url_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
};

}  // namespace fake_google
