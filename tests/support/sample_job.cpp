/*
 * Ties a model calendar, a backend and the fake Google service together around one job. A test
 * fills the model, publishes it with write_outlook(), calls start() and then posts actions,
 * checking the outcome in the fake's events or the sync database. Edits to the model reach the
 * backend's side only through write_outlook(), which lose_events() calls itself but add_events()
 * does not.
 */
#include "support/sample_job.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>

#include "sync_db.h"

namespace tavrin::test {

using json = nlohmann::json;

SampleJob::SampleJob(Client client)
    : client_(client),
      service_({"--client", client == Client::classic ? "legacy" : "new"}),
      model_(*date::current_zone()) {}

void SampleJob::add_events(int count) {
  // This is local midnight, so the first event starts at 00:00 and the sixth at 01:15, each
  // overlapping its neighbours. A second call starts at midnight again, with new serials.
  const auto tomorrow =
      date::floor<date::days>(date::current_zone()->to_local(std::chrono::system_clock::now())) +
      date::days(1);
  for (int index = 0; index < count; ++index) {
    ModelEvent event;
    event.serial = model_.next_serial();
    event.subject = "Event " + std::to_string(event.serial);
    event.start = tomorrow + std::chrono::minutes(15 * index);
    event.modified = model_.next_modified();
    model_.events.push_back(event);
  }
}

void SampleJob::write_outlook() {
  if (client_ == Client::new_outlook) {
    service_.home().write_store(model_.new_outlook_store());
    return;
  }
  service_.home().edit_mac_state([&](json& state) {
    // Replaces the whole calendar list, so each write is a full snapshot of the model; the rest of
    // the Mac's state is left alone.
    state["classic_outlook"]["calendars"] = json::array({{{"id", kClassicCalendar},
                                                          {"name", "Calendar"},
                                                          {"account", kAccount},
                                                          {"events", model_.classic_events()}},
                                                         {{"id", kEmptyClassicCalendar},
                                                          {"name", "Empty"},
                                                          {"account", kAccount},
                                                          {"events", json::array()}}});
  });
}

void SampleJob::start() {
  service_.start();
  service_.connect(kAccount);
  service_.save_job(kJob, kAccount, kCalendar, outlook_calendar_id());
}

void SampleJob::lose_events(int count) {
  if (client_ == Client::classic) {
    // Here count must not exceed the number of events, or the range runs past the end. The other
    // branch simply stops when nothing is left to cancel.
    model_.events.erase(model_.events.begin(), model_.events.begin() + count);
  } else {
    for (ModelEvent& event : model_.events) {
      if (count == 0) break;
      if (event.cancelled) continue;
      event.cancelled = true;
      --count;
    }
  }
  write_outlook();
}

std::int64_t SampleJob::outlook_calendar_id() const {
  return client_ == Client::classic ? kClassicCalendar : OutlookModel::new_outlook_calendar_id();
}

json SampleJob::post(const std::string& action) {
  const Answer answer = service_.post(std::string("/sync-pairs/") + kJob + "/" + action);
  // A wrong status marks the test as failed but does not stop it; the body is still returned.
  EXPECT_EQ(answer.status, 200) << action << ": " << answer.text;
  return answer.body;
}

json SampleJob::job_record() {
  for (const json& job : service_.get("/sync-pairs").body) {
    if (job.at("id") == kJob) return job;
  }
  // Converts to a JSON null, which tells a test that the job is not listed.
  return nullptr;
}

json SampleJob::google_events() {
  return service_.google().admin("GET", std::string("/_sim/calendars/") + kCalendar + "/events");
}

int SampleJob::live_copies() {
  int live = 0;
  for (const json& event : google_events()) {
    // An event without a status counts as live.
    if (event.value("status", "") != "cancelled") ++live;
  }
  return live;
}

std::size_t SampleJob::mappings() const {
  // Opens the backend's database file directly on each call instead of asking over HTTP.
  return SyncDB(service_.data_dir() / "sync_state.db").get_all_mappings(kJob).size();
}

}  // namespace tavrin::test
