// One job through a real backend, the simulated Mac and the fake Google service: a model Outlook
// calendar of either client (with an empty classic calendar beside it), copied into "a-cal" of
// a@example.com, and the calls the job's end-to-end tests make on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/outlook_client.h"
#include "support/outlook_model.h"
#include "support/service_under_test.h"

namespace tavrin::test {

class SampleJob {
 public:
  static constexpr const char* kJob = "job";
  static constexpr const char* kAccount = "a@example.com";
  static constexpr const char* kCalendar = "a-cal";
  static constexpr std::int64_t kClassicCalendar = 7;
  static constexpr std::int64_t kEmptyClassicCalendar = 8;

  explicit SampleJob(Client client);

  // `count` events of an hour from tomorrow, 15 minutes apart, titled "Event <serial>".
  void add_events(int count);
  // Writes the model where the job's client reads it.
  void write_outlook();
  // Starts the backend, signs the account in and saves the job.
  void start();

  // Classic Outlook loses the first `count` events it has; New Outlook, which deletes only what
  // it reports cancelled, cancels the first `count` it has not cancelled yet.
  void lose_events(int count);

  std::int64_t outlook_calendar_id() const;

  // The answer of a POST to the job's `action` ("sync", "reset", …), expected to be 200.
  nlohmann::json post(const std::string& action);
  nlohmann::json run() { return post("sync"); }
  nlohmann::json job_record();

  // The fake's events of the job's calendar, deleted ones included.
  nlohmann::json google_events();
  int live_copies();
  std::size_t mappings() const;

  Client client() const { return client_; }
  ServiceUnderTest& service() { return service_; }
  OutlookModel& model() { return model_; }

 private:
  Client client_;
  ServiceUnderTest service_;
  OutlookModel model_;
};

}  // namespace tavrin::test
