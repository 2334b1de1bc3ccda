/*
 * Keeps the injected faults in the order they were added and gives a request at most one of them.
 * take() copies a rule's effect out and uses up one of its count under the mutex; the caller then
 * sits out the delay in wait(). stop() sets a flag that nothing here resets, and wakes the
 * waiters.
 */
#include "fault_rules.h"

#include <algorithm>
#include <cctype>

namespace fake_google {
namespace {

bool same_method(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
  });
}

bool contains(const std::optional<std::string>& part, const std::string& text) {
  return !part || text.find(*part) != std::string::npos;
}

bool matches(const FaultRule& rule, const std::string& method, const std::string& path,
             const std::string& body) {
  return rule.count > 0 && (!rule.method || same_method(*rule.method, method)) &&
         contains(rule.path_contains, path) && contains(rule.body_contains, body);
}

}  // namespace

void FaultRules::add(FaultRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void FaultRules::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

std::optional<Fault> FaultRules::take(const std::string& method, const std::string& path,
                                      const std::string& body) {
  std::lock_guard lock(mutex_);
  const auto rule = std::find_if(rules_.begin(), rules_.end(), [&](const FaultRule& candidate) {
    return matches(candidate, method, path, body);
  });
  if (rule == rules_.end()) return std::nullopt;
  const Fault fault{rule->status, rule->delay, rule->drop_answer, rule->reason, rule->message};
  // With a count of 2, the second match erases the rule, which is why its fields are copied first.
  if (--rule->count == 0) rules_.erase(rule);
  return fault;
}

bool FaultRules::wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // The mutex is released while waiting, so take() goes on for other requests; once stopping_ is
  // set, this returns false without sleeping.
  return !stopped_.wait_for(lock, delay, [this] { return stopping_; });
}

void FaultRules::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
}

}  // namespace fake_google
