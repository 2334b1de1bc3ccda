// A randomised test of whole sync runs in the style of a state machine. Outlook is a model
// (tests/support/outlook_model.h) published through the real stand-ins: classic Outlook as
// macsim's state read by osascript, New Outlook as the store read by the reader process. Google is
// the fake Google service. Random steps change Outlook (events and series added, changed, moved
// across the window's edges, cancelled and deleted; single instances moved, retitled or
// cancelled), hide and unhide events, edit or delete copies in Google behind the job's back,
// switch the job's options, make one Google request fail or wait, stop a run at a random request
// as a crash would (and go on with a new engine on the same database), let a day pass, and run the
// job. After every completed run the invariants are checked (check_* below).
//
// Seeds are fixed, so every failure replays; a failure names its seed and the steps that led to
// it. TAVRIN_SYNC_MODEL_STEPS sets the steps per seed (default 100) and TAVRIN_SYNC_MODEL_SEED
// runs that one seed only; `./dev test --long` runs many more steps.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calendar_view.h"
#include "config_store.h"
#include "google_calendar.h"
#include "native_sync.h"
#include "outlook_window.h"
#include "platform/time_zone.h"
#include "request_pacer.h"
#include "support/crashing_transport.h"
#include "support/outlook_model.h"
#include "support/scripted_batch.h"
#include "support/sync_testbed.h"
#include "sync_db.h"
#include "sync_engine.h"

namespace tavrin {
namespace {

using nlohmann::json;
using test::CrashingTransport;
using test::CrashPlan;
using test::ModelEvent;
using test::OutlookModel;
using test::SyncTestbed;
using Client = SyncTestbed::Client;
using Clock = std::chrono::system_clock;

constexpr const char* PAIR = "pair_00000000be";

// Statuses injected as one failing request; none occurs in the runs otherwise. The quota's
// refusals (429, and 403 with its rate-limit reason, as the fake words it) only delay a request,
// which is sent again; the others fail it.
constexpr int INJECTED_STATUSES[] = {500, 503, 429, 403};
constexpr int FAILING_STATUSES[] = {500, 503};
// Short, so that a refused request comes back within the run's pace.
const PacerSettings PACING{.first_backoff = std::chrono::milliseconds(5)};

bool is_failure_injected(int status) {
  return std::find(std::begin(FAILING_STATUSES), std::end(FAILING_STATUSES), status) !=
         std::end(FAILING_STATUSES);
}

bool is_write(const json& request) { return request.at("method") != "GET"; }

bool succeeded(const json& request) {
  const int status = request.at("status").get<int>();
  return status >= 200 && status < 300;
}

// The event id of an API path or URL ".../events/<id>[?query]", or "" for the collection.
std::string event_id_in(const std::string& address) {
  const std::string marker = "/events/";
  const auto found = address.find(marker);
  if (found == std::string::npos) return "";
  const auto start = found + marker.size();
  return address.substr(start, address.find('?', start) - start);
}

std::string event_id_of(const json& request) { return event_id_in(request.at("path")); }

// 13:20 today: everything the steps place is relative to today and series repeat by days, so a
// seed replays the same way on any day.
Clock::time_point run_time() {
  const auto today = date::floor<date::days>(local_time_zone().to_local(Clock::now()));
  return local_time_zone().to_sys(date::local_seconds(today) + std::chrono::hours(13) +
                                  std::chrono::minutes(20));
}

class SyncMachine {
 public:
  SyncMachine(Client client, std::uint32_t seed)
      : client_(client), bed_(client), model_(local_time_zone()), random_(seed), now_(run_time()) {
    job_.outlook_calendar_id =
        new_outlook() ? OutlookModel::new_outlook_calendar_id() : SyncTestbed::CLASSIC_CALENDAR;
    job_.google_calendar_id = SyncTestbed::CALENDAR;
    job_.pair_id = PAIR;
    job_.days_back = 3;
    job_.days_ahead = 10;
    // Classic reads fetch what changed since the rows kept in the database, and everything once
    // the model's clock has moved a day on.
    bed_.keep_outlook_rows([this] { return now_; });
    seed_foreign_events();
    for (int i = 0; i < 4; ++i) add_single();
    add_series();
  }

  void run_steps(int steps) {
    const std::vector<std::pair<int, std::function<void()>>> table = {
        {6, [this] { add_single(); }},
        {2, [this] { add_series(); }},
        {5, [this] { change_event(); }},
        {4, [this] { move_event(); }},
        {2, [this] { cancel_event(); }},
        {2, [this] { delete_event(); }},
        {3, [this] { change_instance(); }},
        {3, [this] { hide_or_unhide(); }},
        {2, [this] { edit_copy_in_google(); }},
        {2, [this] { delete_copy_in_google(); }},
        {2, [this] { switch_option(); }},
        {3, [this] { arm_google_fault(); }},
        {2, [this] { arm_crash(); }},
        {1, [this] { let_a_day_pass(); }},
        {12, [this] { run(); }},
    };
    std::vector<int> weights;
    for (const auto& [weight, step] : table) weights.push_back(weight);
    std::discrete_distribution<std::size_t> choose(weights.begin(), weights.end());
    for (int step = 0; step <= steps; ++step) {
      try {
        // The last step is always a run, so that the last steps are checked too.
        step < steps ? table[choose(random_)].second() : run();
      } catch (const std::exception& error) {
        ADD_FAILURE() << "The step threw: " << error.what();
      }
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "Steps so far:\n" << trail();
        return;
      }
    }
  }

 private:
  bool new_outlook() const { return client_ == Client::new_outlook; }

  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  template <typename T>
  T& pick(std::vector<T>& items) {
    return items[static_cast<std::size_t>(uniform(0, static_cast<int>(items.size()) - 1))];
  }

  void note(std::string step) {
    trail_.push_back(std::move(step));
    if (trail_.size() > 60) trail_.pop_front();
  }
  std::string trail() const {
    std::string text;
    for (const std::string& step : trail_) text += "  " + step + "\n";
    return text;
  }

  date::local_days today() const {
    return date::floor<date::days>(local_time_zone().to_local(now_));
  }
  // A day from two before the window to two after it, so that moves cross its edges.
  int random_day() { return uniform(-job_.days_back - 2, job_.days_ahead + 2); }

  std::string next_subject(const std::string& base) {
    return base + " r" + std::to_string(++subject_revision_);
  }

  // ---- Outlook steps ----

  ModelEvent* random_event() {
    if (model_.events.empty()) return nullptr;
    return &pick(model_.events);
  }

  void place(ModelEvent& event, int day) {
    if (event.all_day) {
      event.start = date::local_seconds(today() + date::days(day));
    } else {
      event.start = date::local_seconds(today() + date::days(day)) +
                    std::chrono::hours(uniform(7, 19)) + std::chrono::minutes(15 * uniform(0, 3));
    }
  }

  // Outlook gives a changed event a new modification date, and so the changed instances of a
  // series, which take the series' changes.
  void touch(ModelEvent& event) {
    event.modified = model_.next_modified();
    for (auto& [index, change] : event.changes) change.modified = model_.next_modified();
  }

  void add_single() {
    ModelEvent event;
    event.serial = model_.next_serial();
    event.subject = next_subject("Event " + std::to_string(event.serial));
    event.location = chance(0.5) ? "Room " + std::to_string(uniform(1, 9)) : "";
    event.all_day = chance(0.15);
    event.length = event.all_day ? std::chrono::minutes(date::days(uniform(1, 2)))
                                 : std::chrono::minutes(30 * uniform(1, 4));
    event.is_private = chance(0.2);
    if (chance(0.3)) {
      event.attendees = {{"Guest " + std::to_string(event.serial),
                          "guest" + std::to_string(event.serial) + "@example.org", false},
                         {"Helper", "helper@example.net", true}};
    }
    event.modified = model_.next_modified();
    place(event, random_day());
    note("add event " + std::to_string(event.serial) + " at " + date::format("%F %R", event.start));
    model_.events.push_back(std::move(event));
  }

  void add_series() {
    ModelEvent series;
    series.serial = model_.next_serial();
    series.subject = next_subject("Series " + std::to_string(series.serial));
    series.count = uniform(2, 8);
    series.every_days = uniform(1, 3);
    series.modified = model_.next_modified();
    place(series, uniform(-job_.days_back - 4, job_.days_ahead - 2));
    note("add series " + std::to_string(series.serial) + " x" + std::to_string(series.count) +
         " every " + std::to_string(series.every_days) + "d from " +
         date::format("%F %R", series.start));
    model_.events.push_back(std::move(series));
  }

  void change_event() {
    ModelEvent* event = random_event();
    if (!event) return;
    if (chance(0.5)) {
      event->subject = next_subject(event->is_series() ? "Series " + std::to_string(event->serial)
                                                       : "Event " + std::to_string(event->serial));
    } else {
      event->location = "Room " + std::to_string(uniform(1, 9));
    }
    if (!event->all_day && chance(0.3)) event->length = std::chrono::minutes(30 * uniform(1, 4));
    touch(*event);
    note("change " + std::to_string(event->serial));
  }

  void move_event() {
    ModelEvent* event = random_event();
    if (!event) return;
    event->start +=
        date::days(uniform(-3, 3)) + std::chrono::hours(event->all_day ? 0 : uniform(-2, 2));
    touch(*event);
    note("move " + std::to_string(event->serial) + " to " + date::format("%F %R", event->start));
  }

  // Classic Outlook has no cancelled events: a meeting called off disappears from it.
  void cancel_event() {
    ModelEvent* event = random_event();
    if (!event) return;
    if (!new_outlook()) return delete_event(event->serial);
    event->cancelled = true;
    note("cancel " + std::to_string(event->serial));
  }

  void delete_event(std::optional<int> serial = std::nullopt) {
    if (!serial) {
      const ModelEvent* event = random_event();
      if (!event) return;
      serial = event->serial;
    }
    std::erase_if(model_.events, [&](const ModelEvent& event) { return event.serial == *serial; });
    note("delete " + std::to_string(*serial));
  }

  void change_instance() {
    std::vector<ModelEvent*> series;
    for (ModelEvent& event : model_.events) {
      if (event.is_series()) series.push_back(&event);
    }
    if (series.empty()) return;
    ModelEvent& chosen = *pick(series);
    const int index = uniform(0, chosen.count - 1);
    test::ModelInstanceChange& change = chosen.changes[index];
    change.subject = next_subject("Instance " + std::to_string(chosen.serial));
    change.shift = std::chrono::minutes(30 * uniform(-2, 4));
    change.cancelled = new_outlook() && chance(0.25);
    change.modified = model_.next_modified();
    note("change instance " + std::to_string(index) + " of " + std::to_string(chosen.serial) +
         (change.cancelled ? " (cancelled)" : ""));
  }

  // ---- The user's steps in the calendar view and in Google ----

  // Through the calendar view, as the user does it: a hide with a Google client at hand removes
  // the copy at once, one without leaves that to the next run.
  void hide_or_unhide() {
    SyncPair pair;
    pair.id = PAIR;
    pair.outlook_calendar_id = job_.outlook_calendar_id;
    pair.google_calendar_id = job_.google_calendar_id;
    if (!hidden_.empty() && chance(0.4)) {
      std::vector<std::string> keys(hidden_.begin(), hidden_.end());
      const std::string key = pick(keys);
      set_event_hidden(bed_.db(), pair, key, false);
      hidden_.erase(key);
      note("unhide " + key);
      return;
    }
    if (last_read_keys_.empty()) return;
    const std::string key = pick(last_read_keys_);
    const bool with_client = chance(0.5);
    const auto google = bed_.google_client();
    take_requests();
    set_event_hidden(bed_.db(), pair, key, true, with_client ? google.get() : nullptr);
    hidden_.insert(key);
    note("hide " + key + (with_client ? " (its copy removed at once)" : ""));
    if (with_client) check_removed_by_hide(key, take_requests());
  }

  // A hide with a client at hand leaves no live copy of its event, whether a mapping tracked it or
  // a lost insert answer left it untracked, unless an injected fault failed one of its requests.
  void check_removed_by_hide(const std::string& key, const std::vector<json>& requests) {
    const bool faulted = std::any_of(requests.begin(), requests.end(), [](const json& request) {
      return is_failure_injected(request.at("status").get<int>());
    });
    if (faulted) return;
    EXPECT_FALSE(is_live(stored_by_id(), copy_id(key))) << "the copy of hidden " << key;
  }

  std::optional<Mapping> random_mapping() {
    std::vector<Mapping> mappings = bed_.db().get_all_mappings(PAIR);
    if (mappings.empty()) return std::nullopt;
    return pick(mappings);
  }

  void edit_copy_in_google() {
    const auto mapping = random_mapping();
    if (!mapping || !is_live(stored_by_id(), mapping->google_event_id)) return;
    bed_.edit_in_google(mapping->google_event_id,
                        {{"summary", "Edited in Google " + std::to_string(++subject_revision_)}});
    changed_behind_back_[mapping->google_event_id] = mapping->outlook_modified.value_or("");
    note("edit copy of " + mapping->outlook_id + " in Google");
  }

  void delete_copy_in_google() {
    const auto mapping = random_mapping();
    if (!mapping) return;
    const bool purge = chance(0.5);
    try {
      bed_.delete_in_google(mapping->google_event_id, purge);
    } catch (const std::runtime_error&) {
      return;  // already gone for good
    }
    changed_behind_back_[mapping->google_event_id] = mapping->outlook_modified.value_or("");
    note(std::string(purge ? "purge" : "delete") + " copy of " + mapping->outlook_id +
         " in Google");
  }

  void switch_option() {
    switch (uniform(0, 2)) {
      case 0:
        job_.delete_removed = !job_.delete_removed;
        note("delete_removed " + std::string(job_.delete_removed ? "on" : "off"));
        break;
      case 1:
        job_.include_recurring = !job_.include_recurring;
        note("include_recurring " + std::string(job_.include_recurring ? "on" : "off"));
        break;
      default:
        job_.copy_attendees = !job_.copy_attendees;
        note("copy_attendees " + std::string(job_.copy_attendees ? "on" : "off"));
    }
  }

  void arm_google_fault() {
    static const char* const legacy_methods[] = {"POST", "PUT", "DELETE"};
    static const char* const native_methods[] = {"GET", "POST", "PATCH", "DELETE"};
    const char* method =
        new_outlook() ? native_methods[uniform(0, 3)] : legacy_methods[uniform(0, 2)];
    json rule = {{"method", method}, {"path_contains", "/calendar/v3/calendars/"}};
    if (chance(0.25)) {
      rule["delay_ms"] = uniform(50, 300);
    } else {
      rule["status"] = INJECTED_STATUSES[uniform(0, 3)];
    }
    bed_.add_fault(rule);
    note("fault " + rule.dump());
  }

  void arm_crash() {
    crash_ = {};
    crash_.at = uniform(1, 8);
    crash_.after_send = chance(0.6);
    note("crash at request " + std::to_string(crash_.at) +
         (crash_.after_send ? " after sending it" : " before sending it"));
  }

  void let_a_day_pass() {
    now_ += date::days(1);
    note("a day passes");
  }

  void seed_foreign_events() {
    const auto day = date::format("%F", today() + date::days(1));
    const json events[] = {
        {{"summary", "Dentist (entered in Google)"},
         {"start", {{"dateTime", day + "T09:00:00"}, {"timeZone", SyncTestbed::ZONE}}},
         {"end", {{"dateTime", day + "T10:00:00"}, {"timeZone", SyncTestbed::ZONE}}}},
        // Looks like a New Outlook copy of another job.
        {{"id", "tv" + std::string(64, '7')},
         {"summary", "Copy made by another job"},
         {"start", {{"date", day}}},
         {"end", {{"date", date::format("%F", today() + date::days(2))}}},
         {"extendedProperties", {{"private", {{"tavrinSource", std::string(64, '7')}}}}}},
    };
    for (const json& event : events) {
      const json stored = bed_.google().admin(
          "POST", std::string("/_sim/calendars/") + "copies%40example.com" + "/events", event);
      foreign_[stored["id"]] = stored["etag"];
    }
  }

  // ---- Runs ----

  void publish_outlook() {
    if (new_outlook()) {
      bed_.mac().home.write_store(model_.new_outlook_store());
    } else {
      bed_.set_classic_events(model_.classic_events());
    }
  }

  // The job's run as the service makes it: a fresh client and engine on the shared database.
  std::optional<SyncResult> sync_once(CrashPlan& crash) {
    auto google = bed_.google_client(std::make_unique<CrashingTransport>(crash),
                                     std::make_shared<RequestPacer>(PACING));
    try {
      return bed_.engine(*google, [this] { return now_; }).sync(job_);
    } catch (const test::SimulatedCrash&) {
      return std::nullopt;
    }
  }

  void run() {
    publish_outlook();
    take_requests();  // those of hides between runs
    const std::vector<Mapping> mappings_before = bed_.db().get_all_mappings(PAIR);
    std::optional<SyncResult> result = sync_once(crash_);
    bed_.google().admin("DELETE", "/_sim/faults");
    // The user answers "Delete them" whenever the guard holds deletions back, so that the mirror
    // below holds; when the guard holds is a matter of its own tests. The run that held them is
    // over: its failures were its own, and the approved run writes again what they left undone.
    std::vector<json> requests;
    if (result && result->held > 0) {
      note("run: " + result->summary() + "; held deletions approved");
      requests = take_requests();
      bed_.db().change_held_state(PAIR, HeldState::held, HeldState::approved);
      CrashPlan none;
      result = sync_once(none);
    }
    const std::vector<json> last_run = take_requests();
    requests.insert(requests.end(), last_run.begin(), last_run.end());
    if (!result) {
      note("run: crashed");
      after_crash();
      return;
    }
    crash_ = {};
    // Each failed request of the last run fails one event, or the whole New Outlook run when it
    // was a read.
    const auto failed = static_cast<std::size_t>(std::count_if(
        last_run.begin(), last_run.end(),
        [](const json& request) { return is_failure_injected(request.at("status").get<int>()); }));
    note("run: " + result->summary() +
         (failed > 0 ? " (" + std::to_string(failed) + " requests failed)" : ""));
    const Expectation expected = expectation();
    check_no_strays(expected, failed == 0);
    check_kept(mappings_before, expected.read, requests);
    if (failed > 0) {
      EXPECT_GE(result->errors.size(), 1u);
      EXPECT_LE(result->errors.size(), expected.errors.size() + failed)
          << json(result->errors).dump(1);
      return;
    }
    check_mirror(*result, expected);

    // A second run without changes writes nothing.
    CrashPlan none;
    const std::optional<SyncResult> again = sync_once(none);
    ASSERT_TRUE(again.has_value());
    for (const json& request : take_requests()) {
      EXPECT_FALSE(is_write(request) && succeeded(request))
          << "second run wrote " << request.dump();
    }
    EXPECT_EQ(again->total_changed(), 0) << again->summary();
    EXPECT_EQ(std::multiset<std::string>(again->errors.begin(), again->errors.end()),
              expected.errors);
  }

  // A restarted service: a new database connection, and whatever the crashed run left.
  // One Calendar API call whose answer a crash lost; a batch envelope carries several.
  struct LostCall {
    std::string method;
    std::string address;
    std::string body;
  };
  static std::vector<LostCall> lost_calls(const TransportRequest& request) {
    if (request.url.find("/batch/") == std::string::npos) {
      return {{request.method, request.url, request.body}};
    }
    std::vector<LostCall> calls;
    for (const test::ReceivedCall& call : test::received_calls(request)) {
      const auto method_end = call.request_line.find(' ');
      const auto address_end = call.request_line.find(' ', method_end + 1);
      calls.push_back({call.request_line.substr(0, method_end),
                       call.request_line.substr(method_end + 1, address_end - method_end - 1),
                       call.body});
    }
    return calls;
  }

  void after_lost_answer(const LostCall& call) {
    if (call.method == "POST") lost_copies_.insert(json::parse(call.body).value("id", ""));
    // A copy that a run brings back from deletion is patched to "confirmed" under its fixed id.
    if (call.method == "PATCH" && json::parse(call.body).value("status", "") == "confirmed") {
      lost_copies_.insert(event_id_in(call.address));
    }
    if (call.method == "DELETE" && !new_outlook()) {
      // A classic copy deleted by a run that stopped before it forgot the mapping stays deleted
      // until its event changes in Outlook, as one the user deleted does.
      const std::string id = event_id_in(call.address);
      for (const Mapping& mapping : bed_.db().get_all_mappings(PAIR)) {
        if (mapping.google_event_id == id) {
          changed_behind_back_[id] = mapping.outlook_modified.value_or("");
        }
      }
    }
  }

  void after_crash() {
    bed_.reopen_db();
    for (const Mapping& mapping : bed_.db().get_all_mappings(PAIR)) {
      ever_mapped_[mapping.outlook_id].insert(mapping.google_event_id);
    }
    if (crash_.lost) {
      for (const LostCall& call : lost_calls(*crash_.lost)) after_lost_answer(call);
    }
    crash_ = {};
  }

  // ---- Invariants ----

  // The Calendar API requests since the last call, checked once and then forgotten.
  std::vector<json> take_requests() {
    std::vector<json> requests = bed_.calendar_requests();
    bed_.clear_requests();
    check_requests(requests);
    return requests;
  }

  // Every write, whatever its outcome: sendUpdates=none, no attendee address that mail could
  // reach, and nothing the job did not make.
  void check_requests(const std::vector<json>& requests) {
    for (const json& request : requests) {
      if (!is_write(request)) continue;
      SCOPED_TRACE(request.dump());
      EXPECT_EQ(request["query"].value("sendUpdates", ""), "none");
      const json& body = request["body"];
      if (body.is_object() && body.contains("attendees")) {
        for (const json& attendee : body["attendees"]) {
          EXPECT_TRUE(attendee.value("email", "").ends_with(".invalid"));
        }
      }
      EXPECT_FALSE(foreign_.contains(event_id_of(request)));
      if (request["method"] == "POST") {
        EXPECT_TRUE(body.value("id", "").starts_with("tv"));
      }
      // A copy the job wrote again is no longer as the user left it.
      if (succeeded(request) && !event_id_of(request).empty()) {
        changed_behind_back_.erase(event_id_of(request));
      }
    }
    for (const json& event : bed_.stored_events()) {
      const auto found = foreign_.find(event["id"]);
      if (found != foreign_.end()) {
        EXPECT_EQ(event["etag"], found->second) << event.dump();
      }
    }
  }

  // What a completed run must have left, derived from Outlook as read now and from what the test
  // did behind the job's back.
  struct Expectation {
    OutlookEventMap read;               // the window as the job reads it
    std::multiset<std::string> errors;  // failures every clean run reports
    std::set<std::string> refused;      // Outlook ids with such a failure
  };

  OutlookEventMap read_outlook() {
    if (!new_outlook()) {
      return collect_outlook_events(
                 bed_.outlook(),
                 {job_.outlook_calendar_id, job_.days_back, job_.days_ahead,
                  job_.include_recurring},
                 [](const std::string&) {}, now_)
          .events;
    }
    const auto window = window_around(now_, local_time_zone(), job_.days_back, job_.days_ahead);
    const auto instant = [](LocalTime wall) {
      return Instant(local_time_zone().to_sys(wall, date::choose::earliest));
    };
    OutlookEventMap read;
    for (OutlookEvent& event :
         bed_.snapshots()
             .get_snapshot(job_.outlook_calendar_id, instant(window.start), instant(window.end))
             .events) {
      if (!job_.include_recurring && flag(event.is_occurrence)) continue;
      std::string key = event.id_text();
      read.put(std::move(key), std::move(event));
    }
    return read;
  }

  std::string copy_id(const std::string& outlook_id) const {
    return "tv" + source_identity(PAIR, outlook_id);
  }

  std::map<std::string, json> stored_by_id() const {
    std::map<std::string, json> stored;
    for (json& event : bed_.stored_events()) {
      const std::string id = event["id"];
      stored.emplace(id, std::move(event));
    }
    return stored;
  }

  static bool is_live(const std::map<std::string, json>& stored, const std::string& id) {
    const auto found = stored.find(id);
    return found != stored.end() && found->second.value("status", "") != "cancelled";
  }

  Expectation expectation() {
    Expectation expected;
    expected.read = read_outlook();
    last_read_keys_.clear();
    for (const auto& [key, record] : expected.read) last_read_keys_.push_back(key);
    if (!new_outlook()) return expected;
    // A New Outlook copy that the user deleted in Google while its mapping stood is not made
    // again: its fixed id is taken by the deleted copy, and the job refuses to overwrite it on
    // every run. Copies the job deleted itself come back when their events need them again.
    const auto stored = stored_by_id();
    for (const auto& [key, record] : expected.read) {
      if (hidden_.contains(key) || flag(record.cancelled)) continue;
      const auto mapping = bed_.db().get_mapping(key, PAIR);
      if (!mapping || mapping->google_event_id != copy_id(key) ||
          !stored.contains(copy_id(key)) || is_live(stored, copy_id(key))) {
        continue;
      }
      expected.refused.insert(key);
      expected.errors.insert("Create " + text_or_empty(record.subject) +
                             ": The matching Google event was deleted. Review it before "
                             "recreating this event.");
    }
    return expected;
  }

  // After a clean run: every event of the window that is not hidden has its mapping and one live
  // copy with the body the job would write; hidden ones have neither; mappings point only where
  // they may; failures are exactly the expected ones.
  void check_mirror(const SyncResult& result, const Expectation& expected) {
    EXPECT_EQ(std::multiset<std::string>(result.errors.begin(), result.errors.end()),
              expected.errors);
    const auto stored = stored_by_id();
    std::map<std::string, Mapping> mappings;
    for (Mapping& mapping : bed_.db().get_all_mappings(PAIR)) {
      mappings[mapping.outlook_id] = std::move(mapping);
    }

    for (const auto& [key, record] : expected.read) {
      SCOPED_TRACE("Outlook event " + key + " " + text_or_empty(record.subject));
      const auto mapping = mappings.find(key);
      const bool gone =
          hidden_.contains(key) || (new_outlook() && flag(record.cancelled) && job_.delete_removed);
      if (gone) {
        EXPECT_EQ(mapping, mappings.end());
        for (const std::string& id : ever_mapped_[key]) EXPECT_FALSE(is_live(stored, id)) << id;
        if (new_outlook()) {
          EXPECT_FALSE(is_live(stored, copy_id(key)));
        }
        continue;
      }
      if (flag(record.cancelled) || expected.refused.contains(key)) continue;
      ASSERT_NE(mapping, mappings.end());
      const std::string& google_id = mapping->second.google_event_id;
      EXPECT_EQ(google_id, copy_id(key));
      if (!new_outlook()) {
        EXPECT_EQ(mapping->second.outlook_modified, text_or_empty(record.modified));
        // A classic copy changed in Google stays so until its event changes in Outlook.
        const auto changed = changed_behind_back_.find(google_id);
        if (changed != changed_behind_back_.end() &&
            changed->second == text_or_empty(record.modified)) {
          continue;
        }
      }
      ASSERT_TRUE(is_live(stored, google_id)) << google_id;
      // Classic copies keep the attendees of their last write, so only New Outlook's are compared.
      const GoogleEvent wanted = build_event_body(record, new_outlook() && job_.copy_attendees);
      EXPECT_TRUE(
          native_sync::matches_wanted(GoogleEvent::parse(stored.at(google_id).dump()), wanted))
          << stored.at(google_id).dump(1) << "\nwanted " << wanted.dump(1);
    }

    // The calendar view shows each event as the run left it.
    std::map<std::string, std::string> cached;
    for (const EventCacheRow& row : bed_.db().get_cached_events(PAIR)) {
      cached[row.outlook_id] = row.status;
    }
    std::map<std::string, std::string> shown;
    for (const auto& [key, record] : expected.read) {
      shown[key] = hidden_.contains(key)            ? "hidden"
                   : flag(record.cancelled)         ? "skipped"
                   : expected.refused.contains(key) ? "error"
                                                    : "synced";
    }
    EXPECT_EQ(cached, shown);

    for (const auto& [key, mapping] : mappings) {
      SCOPED_TRACE("mapping of " + key);
      if (!new_outlook()) {
        EXPECT_FALSE(hidden_.contains(key));
        if (job_.delete_removed) {
          EXPECT_TRUE(expected.read.contains(key));
        }
        if (!changed_behind_back_.contains(mapping.google_event_id)) {
          EXPECT_TRUE(is_live(stored, mapping.google_event_id));
        }
      } else if (expected.read.contains(key)) {
        EXPECT_FALSE(hidden_.contains(key));
      }
    }
  }

  // Copies of events that are gone from the read stay, with their mappings, where the job must
  // keep them: always for New Outlook (absence is never deletion), and for classic Outlook while
  // delete_removed is off. Hidden events are no such case: their copies go either way.
  void check_kept(const std::vector<Mapping>& before, const OutlookEventMap& read,
                  const std::vector<json>& requests) {
    if (!new_outlook() && job_.delete_removed) return;
    std::set<std::string> deleted;
    for (const json& request : requests) {
      if (request["method"] == "DELETE") deleted.insert(event_id_of(request));
    }
    for (const Mapping& mapping : before) {
      if (read.contains(mapping.outlook_id) ||
          (!new_outlook() && hidden_.contains(mapping.outlook_id))) {
        continue;
      }
      SCOPED_TRACE("kept mapping of " + mapping.outlook_id);
      const auto now = bed_.db().get_mapping(mapping.outlook_id, PAIR);
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->google_event_id, mapping.google_event_id);
      EXPECT_FALSE(deleted.contains(mapping.google_event_id));
    }
  }

  // Every live event in the calendar is one the test put there, or the copy of exactly one
  // mapping: a copy whose insert answer was lost is adopted by every clean run that reads its
  // event, and removed by a hide with a client at hand (New Outlook runs also remove it when its
  // event is hidden or cancelled; classic runs leave the copy of a hidden event alone, since they
  // track only mapped copies).
  void check_no_strays(const Expectation& expected, bool clean) {
    std::map<std::string, int> mapped;
    for (const Mapping& mapping : bed_.db().get_all_mappings(PAIR)) {
      ++mapped[mapping.google_event_id];
      ever_mapped_[mapping.outlook_id].insert(mapping.google_event_id);
    }
    for (const auto& [id, count] : mapped) EXPECT_EQ(count, 1) << "two mappings share " << id;
    std::set<std::string> adoptable;
    for (const auto& [key, record] : expected.read) {
      if (new_outlook() || !hidden_.contains(key)) adoptable.insert(copy_id(key));
    }
    for (const json& event : bed_.live_events()) {
      const std::string id = event["id"];
      if (foreign_.contains(id) || mapped.contains(id)) continue;
      if (lost_copies_.contains(id) && (!clean || !adoptable.contains(id))) continue;
      ADD_FAILURE() << "a live copy that no mapping points to: " << event.dump(1);
    }
  }

  Client client_;
  SyncTestbed bed_;
  OutlookModel model_;
  std::mt19937 random_;
  Clock::time_point now_;
  SyncRequest job_;
  CrashPlan crash_;
  int subject_revision_ = 0;
  std::deque<std::string> trail_;

  std::vector<std::string> last_read_keys_;
  std::set<std::string> hidden_;
  std::map<std::string, json> foreign_;  // id → ETag
  // Google id → the change marker of its mapping when the user changed the copy.
  std::map<std::string, std::string> changed_behind_back_;
  std::map<std::string, std::set<std::string>> ever_mapped_;  // Outlook id → Google ids
  std::set<std::string> lost_copies_;  // copies inserted without an answer
};

int steps_per_seed() {
  const char* configured = std::getenv("TAVRIN_SYNC_MODEL_STEPS");
  return configured ? std::atoi(configured) : 100;
}

std::vector<std::uint32_t> seeds() {
  if (const char* one = std::getenv("TAVRIN_SYNC_MODEL_SEED")) {
    return {static_cast<std::uint32_t>(std::strtoul(one, nullptr, 10))};
  }
  return {1, 2};
}

class SyncEngineModel : public ::testing::TestWithParam<Client> {};

TEST_P(SyncEngineModel, RandomStepsKeepGoogleAMirrorOfOutlook) {
  for (const std::uint32_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SyncMachine(GetParam(), seed).run_steps(steps_per_seed());
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(BothClients, SyncEngineModel,
                         ::testing::Values(Client::legacy, Client::new_outlook),
                         [](const auto& info) {
                           return info.param == Client::legacy ? "ClassicOutlook" : "NewOutlook";
                         });

}  // namespace
}  // namespace tavrin
