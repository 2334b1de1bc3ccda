// Checking a job's copies in Google end to end: a real backend copies a job into the fake Google
// service, then the user deletes one copy and edits another in Google behind its back, beside an
// event of their own in the same calendar. The check must find both copies, the calendar view and
// the job must show them, "Repair" must write exactly those back, and the user's own event must
// never be touched.
#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/sample_job.h"

namespace tavrin {
namespace {

using json = nlohmann::json;
using test::Client;
using test::SampleJob;

class GoogleDriftProcess : public ::testing::TestWithParam<Client> {
 protected:
  GoogleDriftProcess() : job_(GetParam()) {}

  void SetUp() override {
    job_.add_events(4);
    job_.write_outlook();
    job_.start();
    ASSERT_EQ(job_.run().at("created"), 4);
  }

  json event_titled(const std::string& title) {
    for (const json& event : job_.google_events()) {
      if (event.value("summary", "") == title) return event;
    }
    ADD_FAILURE() << "no Google event titled " << title;
    return json::object();
  }

  json event_with_id(const std::string& id) {
    for (const json& event : job_.google_events()) {
      if (event.at("id") == id) return event;
    }
    ADD_FAILURE() << "no Google event " << id;
    return json::object();
  }

  void admin_event(const std::string& method, const std::string& id, const json& body = nullptr) {
    job_.service().google().admin(
        method, std::string("/_sim/calendars/") + SampleJob::kCalendar + "/events/" + id, body);
  }

  // The calendar view's status and its sentence for the event titled `title`.
  std::pair<std::string, json> view_status(const std::string& title) {
    const json payload =
        job_.service().get(std::string("/calendar/events?pair_id=") + SampleJob::kJob).body;
    for (const json& row : payload.at("events")) {
      if (row.at("subject") == title) return {row.at("status"), row.at("status_detail")};
    }
    ADD_FAILURE() << "no calendar view row titled " << title;
    return {};
  }

  // Google requests since the log was cleared that touched `id`.
  int requests_for(const std::string& id) {
    int count = 0;
    for (const json& request : job_.service().google().requests()) {
      if (request.at("path").get<std::string>().find(id) != std::string::npos) ++count;
    }
    return count;
  }

  SampleJob job_;
};

INSTANTIATE_TEST_SUITE_P(BothClients, GoogleDriftProcess,
                         ::testing::Values(Client::classic, Client::new_outlook),
                         [](const auto& info) { return test::client_name(info.param); });

TEST_P(GoogleDriftProcess, ACheckFindsCopiesDeletedOrEditedInGoogleAndRepairWritesThemBack) {
  const auto tomorrow = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() +
                                                                 std::chrono::hours(26));
  const json foreign = job_.service().google().admin(
      "POST", std::string("/_sim/calendars/") + SampleJob::kCalendar + "/events",
      {{"summary", "Dentist"},
       {"start", {{"dateTime", date::format("%FT%TZ", tomorrow)}}},
       {"end", {{"dateTime", date::format("%FT%TZ", tomorrow + std::chrono::hours(1))}}}});
  const std::string deleted = event_titled("Event 1").at("id");
  const std::string edited = event_titled("Event 2").at("id");
  admin_event("DELETE", deleted);
  admin_event("PATCH", edited, {{"summary", "Edited in Google"}});
  job_.service().google().admin("DELETE", "/_sim/requests");

  const json check = job_.post("verify");

  EXPECT_EQ(check.at("checked"), 4) << check;
  EXPECT_EQ(check.at("changed_in_google"), 1);
  EXPECT_EQ(check.at("deleted_in_google"), 1);
  EXPECT_TRUE(check.at("checked_at").is_string());
  EXPECT_EQ(job_.service().google_requests("POST", "/events") +
                job_.service().google_requests("PUT", "/events") +
                job_.service().google_requests("PATCH", "/events") +
                job_.service().google_requests("DELETE", "/events"),
            0);
  EXPECT_EQ(job_.job_record().at("google_drift"),
            json({{"changed", 1}, {"deleted", 1}, {"checked_at", check.at("checked_at")}}));
  EXPECT_EQ(view_status("Event 1"),
            std::make_pair(std::string("deleted_in_google"),
                           json("Deleted in Google after Mirolet copied it.")));
  EXPECT_EQ(view_status("Event 2"),
            std::make_pair(std::string("changed_in_google"),
                           json("Edited in Google after Mirolet copied it.")));
  EXPECT_EQ(view_status("Event 3").first, "synced");

  const json repair = job_.post("repair");

  EXPECT_TRUE(repair.at("errors").empty()) << repair;
  EXPECT_EQ(event_with_id(deleted).value("status", ""), "confirmed");
  EXPECT_EQ(event_with_id(deleted).at("summary"), "Event 1");
  EXPECT_EQ(event_with_id(edited).at("summary"), "Event 2");
  EXPECT_EQ(job_.live_copies(), 5);  // the four copies and the user's own event
  const json foreign_now = event_with_id(foreign.at("id"));
  EXPECT_EQ(foreign_now.at("etag"), foreign.at("etag"));
  EXPECT_EQ(foreign_now.at("summary"), "Dentist");
  EXPECT_EQ(requests_for(foreign.at("id")), 0);
  EXPECT_EQ(job_.job_record().at("google_drift").at("changed"), 0);
  EXPECT_EQ(job_.job_record().at("google_drift").at("deleted"), 0);
  EXPECT_EQ(view_status("Event 1").first, "synced");
  EXPECT_EQ(view_status("Event 2").first, "synced");
}

}  // namespace
}  // namespace tavrin
