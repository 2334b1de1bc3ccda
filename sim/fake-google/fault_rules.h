// Injected failures and latency: rules that make the next N matching requests wait, fail with a
// status and Google's error body, and/or lose their answer. A rule matches on the method, a part of
// the path and a part of the body. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_google {

struct FaultRule {
  std::optional<std::string> method;         // any method when absent
  std::optional<std::string> path_contains;  // any path when absent
  std::optional<std::string> body_contains;  // any body when absent
  std::optional<int> status;                 // no failure when absent: the request is carried out
  std::chrono::milliseconds delay{0};
  bool drop_answer = false;  // the connection is cut instead of answering
  std::string reason;   // the error's reason; the usual one for the status when empty
  std::string message;  // likewise
  int count = 1;        // how many matching requests the rule still affects
};

// What happens to one request.
struct Fault {
  std::optional<int> status;
  std::chrono::milliseconds delay{0};
  bool drop_answer = false;
  std::string reason;
  std::string message;
};

class FaultRules {
 public:
  void add(FaultRule rule);
  void clear();
  // The fault of the first rule that matches, counted against that rule.
  std::optional<Fault> take(const std::string& method, const std::string& path,
                            const std::string& body);
  // Waits out a fault's delay; false when stop() cut it short.
  bool wait(std::chrono::milliseconds delay);
  // Ends every wait now and every later one at once, so the service can shut down.
  void stop();

 private:
  std::mutex mutex_;  // guards rules_ and stopping_
  std::condition_variable stopped_;
  std::vector<FaultRule> rules_;
  bool stopping_ = false;
};

}  // namespace fake_google
