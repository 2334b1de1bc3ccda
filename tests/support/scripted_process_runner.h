// A ProcessRunner double: records every request and answers through a function the test gives,
// which may also throw (a time-out, a tool that cannot start) to inject failures.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/process_runner.h"

namespace tavrin::test {

class ScriptedProcessRunner final : public ProcessRunner {
 public:
  using Script = std::function<ProcessResult(const ProcessRequest&)>;

  explicit ScriptedProcessRunner(Script script) : script_(std::move(script)) {}

  ProcessResult run(const ProcessRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return script_(request);
  }

  std::vector<ProcessRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;  // guards requests_
  std::vector<ProcessRequest> requests_;
};

}  // namespace tavrin::test
