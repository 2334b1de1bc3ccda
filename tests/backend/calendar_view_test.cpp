// The calendar view cache: time normalisation and the status rules as tables, rows built from
// Outlook records, snapshots and refreshes on a real database over a scripted Outlook read and over
// classic Outlook on the simulated Mac, and hiding with a working, a failing and no Google client.
#include "calendar_view.h"

#include <date/tz.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config_store.h"
#include "google_calendar.h"
#include "outlook_calendar.h"
#include "platform/http_transport.h"
#include "platform/time_zone.h"
#include "support/local_instant.h"
#include "support/scripted_http.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The wording is compared as a whole string, so a change to it in the view has to be made here
// too. The tests expect it where nothing is left to do in Google; a removal that failed or still
// waits has its own text.
constexpr const char* HIDDEN_BY_YOU = "Hidden by you. Not synced to Google; still in Outlook.";

// The times carry no offset and last one hour. The token becomes the event's `modified` value,
// which the status rules compare with the token kept in the mapping: the default "t1" matches a
// mapping stored with "t1", so such an event reads as synced, while "t2" makes it a changed one.
OutlookEvent timed_event(OutlookEventId id, std::string subject, std::string token = "t1") {
  OutlookEvent event;
  event.id = std::move(id);
  event.subject = std::move(subject);
  event.start_time = "2026-03-02T14:00:00";
  event.end_time = "2026-03-02T15:00:00";
  event.modified = std::move(token);
  return event;
}

// Keeps the order of the rows, so a comparison with ElementsAre checks the order as well as the
// selection.
std::vector<std::string> keys_of(const std::vector<EventCacheRow>& rows) {
  std::vector<std::string> keys;
  for (const EventCacheRow& row : rows) keys.push_back(row.outlook_id);
  return keys;
}

// ---- Times ----

TEST(ToIso, NormalisesEveryFormOutlookGivesAndRefusesTheRest) {
  // An empty `expected` means the text is refused: callers get no time at all rather than a
  // guessed one.
  struct Case {
    std::optional<std::string> value;
    bool all_day;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, std::nullopt},
      {"", false, std::nullopt},
      {"   ", false, std::nullopt},
      {"next Tuesday", false, std::nullopt},
      {"2026-02-30T10:00:00", false, std::nullopt},
      // New Outlook: UTC with an offset, which stays; the fraction goes.
      {"2026-03-07T16:05:09.250000+00:00", false, "2026-03-07T16:05:09+00:00"},
      {"2026-03-07T16:05:09Z", false, "2026-03-07T16:05:09+00:00"},
      {"2026-03-07T10:05-06:00", false, "2026-03-07T10:05:00-06:00"},
      {" 2026-03-07T16:05:09 ", false, "2026-03-07T16:05:09"},
      {"2026-03-07 16:05:09", false, "2026-03-07T16:05:09"},
      {"2026-03-07", false, "2026-03-07T00:00:00"},
      // Classic Outlook: AppleScript's date texts are local wall times, without offset.
      {"Monday, March 2, 2026 at 2:00:00\u202fPM", false, "2026-03-02T14:00:00"},
      {"Monday, March 2, 2026 at 14:00:00", false, "2026-03-02T14:00:00"},
      {"3/2/2026 9:00:00 AM", false, "2026-03-02T09:00:00"},
      // All-day: the value's own date, never shifted by its offset.
      {"2026-03-07T23:00:00-05:00", true, "2026-03-07T00:00:00"},
      {"2026-03-07T00:00:00+00:00", true, "2026-03-07T00:00:00"},
      {"Monday, March 2, 2026 at 12:00:00\u202fAM", true, "2026-03-02T00:00:00"},
  };
  // The input is printed with a mismatch, since the table rows have no names of their own.
  for (const Case& c : cases) {
    EXPECT_EQ(to_iso(c.value, c.all_day), c.expected)
        << (c.value ? *c.value : "(none)") << (c.all_day ? " all day" : "");
  }
}

// ---- Status rules ----

TEST(StatusRules, FirstRuleThatAppliesDecidesAndErrorsStickUntilTheEventChanges) {
  // The part of an earlier stored row that can influence the next status: what it said, for which
  // token, and with which detail.
  struct Previous {
    std::string status;
    std::string token;
    std::string detail;
  };
  // The defaults describe an unmapped, visible, single event with token "t2" in a job that
  // includes recurring events. A table row therefore names just the inputs that differ, and
  // `expected` is what the rules make of that combination.
  struct Case {
    const char* name;
    std::optional<std::string> token = "t2";
    bool cancelled = false;
    bool occurrence = false;
    bool include_recurring = true;
    bool hidden = false;
    // Two levels are needed because a mapping can exist without a token. Leaving the member out
    // means there is no mapping; giving it an empty std::optional<std::string> fills the outer
    // level and leaves the inner one empty, which is a mapping whose token is null.
    std::optional<std::optional<std::string>> mapped_token = {};  // none: not mapped
    std::optional<std::string> error = {};
    std::optional<Previous> previous = {};
    std::optional<DriftKind> drift = {};
    CacheStatus expected;
  };
  // The two errors differ just in their token. The event under test has "t2", so this one was
  // recorded for the event as it is now and is kept, while the one for "t1" belongs to an earlier
  // state and gives way to pending.
  const Previous error_for_t2{"error", "t2", "Create 'A': quota"};
  const Previous error_for_t1{"error", "t1", "Create 'A': quota"};
  // Together the rows pin the precedence: hidden comes first, then cancelled or an excluded
  // occurrence, then this run's error, then a finding in Google, then a mapping with the current
  // token, then an earlier error for the same token, and pending last. A new rule needs a row
  // against its neighbours, because two rules that both apply differ only in their order.
  const std::vector<Case> cases = {
      {.name = "hidden with a failed removal",
       .hidden = true,
       .mapped_token = "t2",
       .error = "Backend Error",
       .expected = {"error", "Could not remove from Google: Backend Error"}},
      {.name = "hidden beats cancelled",
       .cancelled = true,
       .hidden = true,
       .mapped_token = "t2",
       .expected = {"hidden", HIDDEN_BY_YOU}},
      {.name = "cancelled beats an error",
       .cancelled = true,
       .mapped_token = "t2",
       .error = "boom",
       .expected = {"skipped", "Cancelled in Outlook"}},
      {.name = "excluded occurrence beats an error",
       .occurrence = true,
       .include_recurring = false,
       .error = "boom",
       .expected = {"skipped", "Recurring occurrences are excluded by this job"}},
      {.name = "included occurrence",
       .occurrence = true,
       .mapped_token = "t2",
       .expected = {"synced", std::nullopt}},
      {.name = "this run's error beats a current mapping",
       .mapped_token = "t2",
       .error = "Update 'A': 500",
       .expected = {"error", "Update 'A': 500"}},
      {.name = "mapped, same token", .mapped_token = "t2", .expected = {"synced", std::nullopt}},
      {.name = "mapped, neither has a token",
       .token = std::nullopt,
       .mapped_token = std::optional<std::string>(),
       .expected = {"synced", std::nullopt}},
      {.name = "mapped, same token, old error",
       .mapped_token = "t2",
       .previous = error_for_t2,
       .expected = {"synced", std::nullopt}},
      {.name = "mapped, changed, error for this token sticks",
       .mapped_token = "t1",
       .previous = error_for_t2,
       .expected = {"error", "Create 'A': quota"}},
      {.name = "mapped, changed since the error",
       .mapped_token = "t1",
       .previous = error_for_t1,
       .expected = {"pending", "Changed in Outlook since the last sync"}},
      {.name = "mapped with an empty token, changed",
       .mapped_token = std::optional<std::string>(),
       .expected = {"pending", "Changed in Outlook since the last sync"}},
      {.name = "unmapped, error for this token sticks",
       .previous = error_for_t2,
       .expected = {"error", "Create 'A': quota"}},
      {.name = "unmapped, changed since the error",
       .previous = error_for_t1,
       .expected = {"pending", "Not yet synced to Google"}},
      {.name = "unmapped, previously pending",
       .previous = Previous{"pending", "t2", "Not yet synced to Google"},
       .expected = {"pending", "Not yet synced to Google"}},
      {.name = "unmapped", .expected = {"pending", "Not yet synced to Google"}},
      {.name = "deleted in Google beats a current mapping",
       .mapped_token = "t2",
       .drift = DriftKind::deleted,
       .expected = {"deleted_in_google", "Deleted in Google after Mirolet copied it."}},
      {.name = "edited in Google beats a change in Outlook",
       .mapped_token = "t1",
       .drift = DriftKind::changed,
       .expected = {"changed_in_google", "Edited in Google after Mirolet copied it."}},
      {.name = "this run's error beats a finding in Google",
       .mapped_token = "t2",
       .error = "Update 'A': 500",
       .drift = DriftKind::changed,
       .expected = {"error", "Update 'A': 500"}},
  };
  for (const Case& c : cases) {
    OutlookEvent event = timed_event("A", "A");
    event.modified = c.token;
    if (c.cancelled) event.cancelled = true;
    std::optional<Mapping> mapping;
    // The token is the one mapping value that varies between cases. With the event at "t2", a
    // mapping at "t2" is current and one at "t1" or without a token is out of date.
    if (c.mapped_token) mapping = Mapping{"pair_1", "A", "gA", *c.mapped_token, "A", "then"};
    std::optional<CachedRowDigest> previous;
    if (c.previous) {
      // The earlier status goes in through row_digest, the same reduced form of a stored row that
      // the rule takes, so the test also covers that the digest keeps status, token and detail.
      EventCacheRow row;
      row.status = c.previous->status;
      row.modified = c.previous->token;
      row.status_detail = c.previous->detail;
      previous = row_digest(row);
    }
    // Optional inputs are passed as pointers, null for absent. They point into `c`, `mapping` and
    // `previous`, which all outlive the call.
    const CacheStatus status =
        detail::status_for({.event = &event,
                            .is_occurrence = c.occurrence,
                            .mapping = mapping ? &*mapping : nullptr,
                            .error = c.error ? &*c.error : nullptr,
                            .previous = previous ? &*previous : nullptr,
                            .include_recurring = c.include_recurring,
                            .hidden = c.hidden,
                            .drift = c.drift ? &*c.drift : nullptr});
    EXPECT_EQ(status, c.expected) << c.name << ": " << status.status << " / "
                                  << status.detail.value_or("(none)");
  }
}

// ---- Rows ----

class CacheRows : public ::testing::Test {
 protected:
  // A fixed capture time, so that whole rows can be compared: it must appear in `captured_at` as
  // the wall time "2026-03-01T08:30:05", without an offset.
  const std::chrono::system_clock::time_point now_ = test::local_instant(2026, 3, 1, 8, 30, 5);
};

// Two extremes in one run: a record with hardly any data, which shows the fallback of each column,
// and a full one, which shows that given values come through. Whole rows are compared, so a column
// that gains a different default fails here.
TEST_F(CacheRows, FillEveryColumnFromALegacyAndANewOutlookRecord) {
  OutlookEvent legacy;  // what classic Outlook gives for a bare event
  legacy.id = std::int64_t{17};
  // This is AppleScript's text for an absent value. It must not reach the view as if it were a
  // title: the subject falls back to "(no subject)", the location to an empty text and the
  // free/busy state to "busy".
  legacy.subject = "missing value";
  legacy.location = "missing value";
  legacy.free_busy = "missing value";
  legacy.timezone.emplace();  // null
  legacy.start_time = "Monday, March 2, 2026 at 9:00:00\u202fAM";
  legacy.end_time = "Monday, March 2, 2026 at 9:30:00\u202fAM";

  OutlookEvent native = timed_event("hx:" + std::string(64, 'a'), "Design review", "d1");
  native.start_time = "2026-03-02T13:00:00+00:00";
  native.end_time = "2026-03-02T14:00:00+00:00";
  native.location = "Room 1";
  native.timezone = Nullable<std::string>("Europe/Berlin");
  native.organizer = "Ana Lee";
  native.free_busy = "Tentative";
  native.is_private = true;
  native.has_reminder = true;
  native.reminder_minutes = 15;
  native.is_occurrence = true;
  // The answer is absent here, and the stored list must still hold a "status" member with an empty
  // text, so that attendees have the same members whether or not Outlook gave a value.
  native.attendees = {{"Sam", "sam@example.com", "required", std::nullopt}};

  OutlookEventMap events;
  events.put("17", legacy);
  events.put(native.id_text(), native);
  SnapshotState state;
  // The mapping is found by the event's key. Its token "d1" equals the event's, which makes the
  // row synced, and its Google id and time become the row's `google_event_id` and `synced_at`. Key
  // "17" has no mapping and stays pending.
  state.mappings[native.id_text()] = {"pair_1", native.id_text(), "g1", "d1", "Design review",
                                      "2026-03-01T08:00:00"};

  const auto rows = build_cache_rows("pair_1", events, state, now_);
  ASSERT_EQ(rows.size(), 2u);

  EventCacheRow expected_legacy;
  expected_legacy.pair_id = "pair_1";
  expected_legacy.outlook_id = "17";
  expected_legacy.subject = "(no subject)";
  expected_legacy.location = "";
  expected_legacy.description = "";
  expected_legacy.start_time = "2026-03-02T09:00:00";
  expected_legacy.end_time = "2026-03-02T09:30:00";
  expected_legacy.free_busy = "busy";
  expected_legacy.organizer = "";
  expected_legacy.attendees = "[]";
  expected_legacy.modified = "";
  expected_legacy.status = "pending";
  expected_legacy.status_detail = "Not yet synced to Google";
  expected_legacy.captured_at = "2026-03-01T08:30:05";
  EXPECT_EQ(rows[0], expected_legacy);

  // Starting from the other row asserts that the columns not set below are equal in both, among
  // them the job, the empty description and the capture time.
  EventCacheRow expected_native = expected_legacy;
  expected_native.outlook_id = native.id_text();
  expected_native.subject = "Design review";
  expected_native.location = "Room 1";
  expected_native.start_time = "2026-03-02T13:00:00+00:00";
  expected_native.end_time = "2026-03-02T14:00:00+00:00";
  expected_native.timezone = "Europe/Berlin";
  expected_native.is_private = true;
  expected_native.free_busy = "tentative";
  expected_native.is_occurrence = true;
  expected_native.organizer = "Ana Lee";
  // The list is compared as text, so the order of the members and the absence of spaces are part
  // of the expectation.
  expected_native.attendees =
      R"([{"email":"sam@example.com","name":"Sam","role":"required","status":""}])";
  expected_native.attendee_count = 1;
  expected_native.has_reminder = true;
  expected_native.reminder_minutes = 15;
  expected_native.modified = "d1";
  expected_native.status = "synced";
  expected_native.status_detail = std::nullopt;
  expected_native.google_event_id = "g1";
  expected_native.synced_at = "2026-03-01T08:00:00";
  EXPECT_EQ(rows[1], expected_native);
}

// An event without a readable start or end is dropped as a whole, with no row and no exception,
// and the events around it are still stored. One bad record must not cost the job its view.
TEST_F(CacheRows, LeaveOutEventsWhoseTimesCannotBeReadAndKeyAListByIds) {
  OutlookEvent unreadable_start = timed_event(std::int64_t{2}, "Unreadable start");
  unreadable_start.start_time = "sometime soon";
  OutlookEvent no_end = timed_event(std::int64_t{3}, "No end");
  no_end.end_time.reset();
  OutlookEvent all_day = timed_event(std::int64_t{4}, "Holiday");
  all_day.all_day = true;
  all_day.start_time = "Tuesday, March 3, 2026 at 12:00:00\u202fAM";
  all_day.end_time = "Wednesday, March 4, 2026 at 12:00:00\u202fAM";
  // The later event stands first on purpose: the expected keys "5" and "4" show that rows follow
  // the order of the list, not their start times.
  const std::vector<OutlookEvent> events = {timed_event(std::int64_t{5}, "Later"),
                                            unreadable_start, no_end, all_day};

  const auto rows = build_cache_rows("pair_1", events, {}, now_);

  EXPECT_THAT(keys_of(rows), ElementsAre("5", "4"));
  EXPECT_EQ(rows[1].start_time, "2026-03-03T00:00:00");
  EXPECT_EQ(rows[1].end_time, "2026-03-04T00:00:00");
  EXPECT_TRUE(rows[1].all_day);
}

// The stored list is capped but the count is not. Of 150 people, p0 to p99 are kept and
// `attendee_count` is still 150, so the number shown must come from the count and never from the
// length of the list.
TEST_F(CacheRows, KeepTheFirstHundredAttendeesAndCountThemAll) {
  OutlookEvent town_hall = timed_event(std::int64_t{9}, "Town hall");
  town_hall.attendees.emplace();
  for (int index = 0; index < 150; ++index) {
    town_hall.attendees->push_back(
        {"Person " + std::to_string(index), "p" + std::to_string(index) + "@example.com",
         "missing value", "accepted"});
  }
  OutlookEventMap events;
  events.put("9", town_hall);

  const EventCacheRow row = build_cache_rows("pair_1", events, {}, now_).at(0);

  EXPECT_EQ(row.attendee_count, 150);
  const Json stored = Json::parse(*row.attendees);
  ASSERT_EQ(stored.size(), MAX_CACHED_ATTENDEES);
  EXPECT_EQ(stored[0], Json::parse(R"({"email": "p0@example.com", "name": "Person 0",
                                       "role": "", "status": "accepted"})"));
  EXPECT_EQ(stored[99]["email"], "p99@example.com");
}

TEST_F(CacheRows, ExpansionKeysMarkOccurrencesThatTheRecordDoesNot) {
  // Occurrences generated from a series copy their master, whose record says it is no instance.
  const OutlookEvent master_copy = timed_event(std::int64_t{12}, "Team sync");
  OutlookEventMap events;
  // Both entries hold the same record, so just the key can tell them apart. The "_occ_" part marks
  // the first as an occurrence, which this job excludes, while the plain "12" counts as a single
  // event and stays pending.
  events.put("12_occ_20260302", master_copy);
  events.put("12", master_copy);
  SnapshotState excluding;
  excluding.include_recurring = false;

  const auto rows = build_cache_rows("pair_1", events, excluding, now_);

  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].is_occurrence);
  EXPECT_EQ(rows[0].status_detail, "Recurring occurrences are excluded by this job");
  EXPECT_FALSE(rows[1].is_occurrence);
  EXPECT_EQ(rows[1].status, "pending");
}

// ---- Snapshots, refreshes and hiding on a real database ----

class CalendarViewTest : public ::testing::Test {
 protected:
  // The snapshots and refreshes take their job from this pair. The tests change its window, its
  // recurring flag or its calendar where those matter, and otherwise rely on the defaults of
  // SyncPair.
  CalendarViewTest() {
    pair_.id = "pair_0123456789";
    pair_.outlook_calendar_id = 7;
    pair_.google_calendar_id = "team@group.calendar.google.com";
  }

  // One line for each row, such as "A error: Create 'A': quota", with "-" for a missing detail.
  // Status and detail are checked together because a right status with a stale detail would
  // mislead the user just as much.
  std::vector<std::string> statuses(const std::string& pair_id) {
    std::vector<std::string> texts;
    for (const EventCacheRow& row : db_.get_cached_events(pair_id)) {
      texts.push_back(row.outlook_id + " " + row.status + ": " + row.status_detail.value_or("-"));
    }
    return texts;
  }

  // Declared before the database, which opens a file inside it. Members are destroyed in reverse
  // order, so the database is closed before its folder goes.
  test::TempDir folder_;
  SyncDB db_{folder_ / "sync_state.db", [] { return test::local_instant(2026, 3, 1, 9, 0); }};
  SyncPair pair_;
  std::vector<std::string> log_lines_;
  LogFunction log_ = [this](const std::string& line) { log_lines_.push_back(line); };
};

// The errors of a run are handed to a single snapshot, while the refreshes after it know nothing
// of them. The test follows one event through that: the error survives an unchanged read, ends
// when the token moves from "t1" to "t2", and the row turns to synced once a mapping for "t2"
// exists.
TEST_F(CalendarViewTest, SnapshotReplacesOnlyItsJobsRowsAndKeepsAnErrorUntilTheEventChanges) {
  const std::vector<OutlookEvent> other_job = {timed_event(std::int64_t{1}, "Elsewhere")};
  store_snapshot(db_, "pair_other", other_job);

  store_snapshot(db_, pair_.id,
                 std::vector<OutlookEvent>{timed_event("A", "A"), timed_event("B", "B")}, true,
                 {{"A", "Create 'A': Rate Limit Exceeded"}});
  EXPECT_THAT(statuses(pair_.id), ElementsAre("A error: Create 'A': Rate Limit Exceeded",
                                              "B pending: Not yet synced to Google"));

  // A refresh carries no errors: A's error stays, B is no longer read and leaves the view.
  store_snapshot(db_, pair_.id, std::vector<OutlookEvent>{timed_event("A", "A")});
  EXPECT_THAT(statuses(pair_.id), ElementsAre("A error: Create 'A': Rate Limit Exceeded"));

  store_snapshot(db_, pair_.id, std::vector<OutlookEvent>{timed_event("A", "A", "t2")});
  EXPECT_THAT(statuses(pair_.id), ElementsAre("A pending: Not yet synced to Google"));

  // The same event, now copied: its row follows the mapping although Outlook did not change it,
  // and every row takes the time of the latest read.
  db_.upsert_mapping("A", "g_a", "t2", "A", pair_.id);
  store_snapshot(db_, pair_.id, std::vector<OutlookEvent>{timed_event("A", "A", "t2")});
  EXPECT_THAT(statuses(pair_.id), ElementsAre("A synced: -"));
  // An old capture time is put on the row first. The next snapshot finds the event unchanged and
  // has no other reason to touch the row, so a time that differs afterwards shows that unchanged
  // rows are stamped too. The returned count is 1 for the same reason: it counts the events in the
  // view, not the rows made again.
  db_.write_event_cache(pair_.id).commit("2000-01-01T00:00:00", {});
  EXPECT_EQ(store_snapshot(db_, pair_.id, std::vector<OutlookEvent>{timed_event("A", "A", "t2")}),
            1u);
  EXPECT_NE(db_.get_cached_events(pair_.id).at(0).captured_at, "2000-01-01T00:00:00");

  EXPECT_THAT(statuses("pair_other"), ElementsAre("1 pending: Not yet synced to Google"));
}

// A snapshot makes again only the rows whose inputs changed: each input, changed alone, must
// reach the stored row.
TEST_F(CalendarViewTest, EveryInputOfARowReachesItOnTheNextSnapshot) {
  OutlookEvent event = timed_event("A", "A");
  event.attendees = {{"Ann", "ann@example.com", "required", "accepted"}};
  const auto stored = [&] { return db_.get_cached_events(pair_.id).at(0); };
  // `change` alters one input and `reached` tells whether the stored row shows it. Inputs that
  // travel with the snapshot are changed through the references; those kept in the database, such
  // as mappings, findings and the hidden list, are changed through `db_` and leave the arguments
  // alone. A new input of a row needs a case here, or a stale row could go unnoticed.
  struct Case {
    const char* input;
    std::function<void(OutlookEvent&, EventErrors&, bool&)> change;
    std::function<bool(const EventCacheRow&)> reached;
  };
  const std::vector<Case> cases = {
      {"subject", [](auto& e, auto&, auto&) { e.subject = "B"; },
       [](const auto& row) { return row.subject == "B"; }},
      {"start", [](auto& e, auto&, auto&) { e.start_time = "2026-03-02T13:00:00"; },
       [](const auto& row) { return row.start_time == "2026-03-02T13:00:00"; }},
      {"attendee's answer", [](auto& e, auto&, auto&) { (*e.attendees)[0].status = "declined"; },
       [](const auto& row) { return row.attendees->find("declined") != std::string::npos; }},
      {"reminder", [](auto& e, auto&, auto&) { e.has_reminder = true; e.reminder_minutes = 5; },
       [](const auto& row) { return row.reminder_minutes == 5; }},
      {"mapping", [&](auto&, auto&, auto&) { db_.upsert_mapping("A", "gB", "t0", "A", pair_.id); },
       [](const auto& row) { return row.google_event_id == "gB" && row.status == "pending"; }},
      {"run's error", [](auto&, auto& errors, auto&) { errors["A"] = "boom"; },
       [](const auto& row) { return row.status == "error"; }},
      {"finding in Google",
       [&](auto&, auto&, auto&) { db_.record_drift(pair_.id, {{"A", DriftKind::deleted}}); },
       [](const auto& row) { return row.status == "deleted_in_google"; }},
      {"hidden", [&](auto&, auto&, auto&) { db_.hide_event("A", "A", pair_.id); },
       [](const auto& row) { return row.status == "hidden"; }},
      {"series left out",
       [](auto& e, auto&, auto& include_recurring) {
         // Both are needed: the flag alone leaves the event included, and a job without recurring
         // events does not affect a single one. Only the two together give "skipped".
         e.is_occurrence = true;
         include_recurring = false;
       },
       [](const auto& row) { return row.status == "skipped"; }},
  };
  for (const Case& c : cases) {
    // Each case starts from the same synced row, so what the last one left in the database is
    // undone before the baseline snapshot. The mapping at "t1" also clears the error left by the
    // "run's error" case, since a mapping with the current token wins over an earlier error.
    db_.clear_all_mappings(pair_.id);
    db_.upsert_mapping("A", "gA", "t1", "A", pair_.id);
    db_.unhide_event("A", pair_.id);
    db_.clear_drift(pair_.id);
    store_snapshot(db_, pair_.id, std::vector<OutlookEvent>{event});
    store_snapshot(db_, pair_.id, std::vector<OutlookEvent>{event});  // from kept digests
    // Guards against a case that proves nothing: if the baseline already met the condition, the
    // check after the change would pass without the change having arrived.
    ASSERT_FALSE(c.reached(stored())) << c.input;
    OutlookEvent changed = event;
    EventErrors errors;
    bool include_recurring = true;
    c.change(changed, errors, include_recurring);
    store_snapshot(db_, pair_.id, std::vector<OutlookEvent>{changed}, include_recurring, errors);
    EXPECT_TRUE(c.reached(stored())) << c.input;
  }
}

// A scripted Outlook: answers every window read with `events`, or throws `failure`.
class ScriptedOutlookWindow final : public OutlookWindowSource {
 public:
  // The request is recorded and the line logged before the failure is thrown, so a read that fails
  // still counts in `requests`.
  OutlookWindowRead read_window(const OutlookWindowRequest& request,
                                const LogFunction& log) override {
    requests.push_back(request);
    log("Found " + std::to_string(events.size()) + " Outlook events in date-range query");
    if (failure) throw *failure;
    OutlookWindowRead read;
    for (const OutlookEvent& event : events) read.events.put(event.id_text(), event);
    return read;
  }

  std::vector<OutlookEvent> events;
  std::optional<OutlookReadError> failure;
  std::vector<OutlookWindowRequest> requests;
};

TEST_F(CalendarViewTest, RefreshReadsTheJobsWindowAndNeverContactsGoogle) {
  // The window, the recurring flag and the calendar id 7 are values the test can recognise again
  // in the recorded request, which shows that they come from the job.
  pair_.days_back = 3;
  pair_.days_ahead = 10;
  pair_.include_recurring = false;
  db_.upsert_mapping("101", "g101", "t1", "Planning", pair_.id);
  db_.upsert_mapping("102", "g102", "t1", "Lunch", pair_.id);
  db_.hide_event("102", "Lunch", pair_.id);
  ScriptedOutlookWindow outlook;
  outlook.events = {timed_event(std::int64_t{101}, "Planning"),
                    timed_event(std::int64_t{102}, "Lunch"),
                    timed_event(std::int64_t{103}, "New")};
  // The hidden event is counted and stored as well. Hiding changes a row's status and does not
  // take it out of the view, or the user would have nothing left to unhide.
  EXPECT_EQ(refresh_pair_cache(db_, pair_, outlook, log_), 3u);
  const auto rows = db_.get_cached_events(pair_.id);

  ASSERT_EQ(outlook.requests.size(), 1u);
  EXPECT_EQ(outlook.requests[0].outlook_calendar_id, 7);
  EXPECT_EQ(outlook.requests[0].days_back, 3);
  EXPECT_EQ(outlook.requests[0].days_ahead, 10);
  EXPECT_FALSE(outlook.requests[0].include_recurring);
  EXPECT_THAT(log_lines_, ElementsAre("Found 3 Outlook events in date-range query"));
  EXPECT_THAT(statuses(pair_.id),
              ElementsAre("101 synced: -", std::string("102 hidden: ") + HIDDEN_BY_YOU,
                          "103 pending: Not yet synced to Google"));
  EXPECT_EQ(rows[0].google_event_id, "g101");
  // A refresh takes no Google client: the hidden event's copy waits for a sync or a hide, and its
  // mapping stays.
  EXPECT_TRUE(db_.get_mapping("102", pair_.id));
}

// A refresh must finish its read before it touches the stored rows. Otherwise a closed Outlook
// would empty the view, and the user would see no events instead of the last known ones.
TEST_F(CalendarViewTest, RefreshThatCannotReadLeavesTheRowsAsTheyWere) {
  ScriptedOutlookWindow outlook;
  outlook.events = {timed_event(std::int64_t{101}, "Planning")};
  refresh_pair_cache(db_, pair_, outlook);  // without a log function
  const auto before = db_.get_cached_events(pair_.id);

  outlook.failure.emplace("Outlook read failed: Outlook is not running.", "not running");
  try {
    refresh_pair_cache(db_, pair_, outlook, log_);
    ADD_FAILURE() << "no failure";
  } catch (const OutlookReadError& error) {
    EXPECT_STREQ(error.what(), "Outlook read failed: Outlook is not running.");
  }

  SyncPair unselected = pair_;
  unselected.outlook_calendar_id.reset();
  try {
    refresh_pair_cache(db_, unselected, outlook, log_);
    ADD_FAILURE() << "no failure";
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "This job has no Outlook calendar selected.");
  }
  // The first refresh and the failed one make two requests. The job without an Outlook calendar
  // adds none, because it is refused before any read. The rows are then compared whole, so even
  // their capture time must be unchanged.
  EXPECT_EQ(outlook.requests.size(), 2u);
  EXPECT_EQ(db_.get_cached_events(pair_.id), before);
}

// A local Outlook stand-in for the refresh below, which must never reach New Outlook.
class NoNewOutlook final : public NativeCalendarSource {
 public:
  std::vector<OutlookCalendarRecord> list_calendars() override {
    throw AppError("New Outlook is not read here.");
  }
  std::vector<OutlookEvent> read_events(std::int64_t, LocalTime, LocalTime) override {
    throw AppError("New Outlook is not read here.");
  }
};

// Classic Outlook's sample calendar of make-sim-home, read by the real scripts through macsim.
TEST_F(CalendarViewTest, RefreshStoresClassicOutlookEventsAsIsoWallTimes) {
  const test::SimHome home({"--client", "legacy"});
  test::SimulatedMacRunner runner(home);
  NoNewOutlook native;
  OutlookCalendar outlook(runner, native, home.path());
  OutlookCalendarWindow window(outlook);
  // The simulated home has its sample events in calendar 1, so the fixture's calendar 7 is
  // replaced.
  pair_.outlook_calendar_id = 1;

  refresh_pair_cache(db_, pair_, window, log_);
  const auto rows = db_.get_cached_events(pair_.id);

  // The sample events lie at fixed distances from the current day, so the expected dates are
  // counted from today in the local zone. If today is 2 March 2026, day(1) is "2026-03-03" and the
  // kickoff must start at "2026-03-03T09:00:00".
  const date::local_days today = date::floor<date::days>(
      local_time_zone().to_local(std::chrono::system_clock::now()));
  const auto day = [today](int offset) { return date::format("%F", today + date::days{offset}); };
  // Gives the first row with that subject, which for a series is one of its occurrences. A missing
  // subject is reported and yields an empty row, so the checks that follow fail with their own
  // messages instead of reading past the end.
  const auto row = [&rows](const std::string& subject) {
    const auto found = std::find_if(rows.begin(), rows.end(), [&](const EventCacheRow& candidate) {
      return candidate.subject == subject;
    });
    EXPECT_NE(found, rows.end()) << subject;
    return found == rows.end() ? EventCacheRow{} : *found;
  };
  const EventCacheRow kickoff = row("Project kickoff");
  EXPECT_EQ(kickoff.start_time, day(1) + "T09:00:00");
  EXPECT_EQ(kickoff.end_time, day(1) + "T10:00:00");
  EXPECT_EQ(kickoff.attendee_count, 3);
  EXPECT_EQ(kickoff.timezone, local_iana_timezone());
  const EventCacheRow holiday = row("Company holiday");
  // An all-day event runs from midnight to midnight, with the end on the day after: the holiday on
  // day 3 ends at the start of day 4.
  EXPECT_EQ(holiday.start_time, day(3) + "T00:00:00");
  EXPECT_EQ(holiday.end_time, day(4) + "T00:00:00");
  const EventCacheRow focus = row("Focus time");
  EXPECT_EQ(focus.location, "");
  EXPECT_EQ(focus.free_busy, "tentative");
  const EventCacheRow standup = row("Daily stand-up");
  EXPECT_THAT(standup.outlook_id, HasSubstr("_occ_"));
  EXPECT_TRUE(standup.is_occurrence);
  // The test sets no window, so the 7 and 30 days in this line are the defaults of the pair,
  // passed down to the real reader.
  EXPECT_THAT(log_lines_, Contains(HasSubstr("Fetching Outlook events (7d back, 30d ahead)")));
}

TEST(SerializeRow, GivesFlagsAsBooleansAndAttendeesAsAList) {
  EventCacheRow row;
  row.pair_id = "pair_1";
  row.outlook_id = "17";
  row.all_day = true;
  row.is_occurrence = true;
  row.attendees = R"([{"email":"a@example.com","name":"A","role":"","status":""}])";
  // The count is deliberately larger than the list, which has one entry. It must be passed on as
  // stored and not worked out again from the list, which may have been capped.
  row.attendee_count = 120;
  row.status = "synced";
  row.captured_at = "2026-03-01T08:30:05";

  const Json event = serialize_row(row);

  std::vector<std::string> members;
  for (const auto& [name, value] : event.items()) members.push_back(name);
  // The ordered JSON type keeps its members as they were inserted, so this checks the order of the
  // columns as well as their names. A column added to the cache must be serialised too.
  EXPECT_EQ(members, std::vector<std::string>(EVENT_CACHE_COLUMNS.begin(),
                                              EVENT_CACHE_COLUMNS.end()));
  EXPECT_EQ(event["all_day"], true);
  EXPECT_EQ(event["is_private"], false);
  EXPECT_EQ(event["is_occurrence"], true);
  EXPECT_EQ(event["cancelled"], false);
  EXPECT_EQ(event["attendees"][0]["email"], "a@example.com");
  EXPECT_EQ(event["attendee_count"], 120);
  EXPECT_TRUE(event["subject"].is_null());
  EXPECT_TRUE(event["status_detail"].is_null());

  // A null, an empty text, a text cut short and valid JSON that is not a list all have to become
  // an empty list, so that one damaged row cannot make the whole answer fail and readers can rely
  // on a list.
  for (const std::optional<std::string>& broken :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("[{"), std::optional<std::string>(R"({"email": "a"})")}) {
    row.attendees = broken;
    EXPECT_EQ(serialize_row(row)["attendees"], Json::array()) << broken.value_or("(null)");
  }
}

// "101" Planning has a Google copy "g101"; "102" Lunch has none. Both are cached.
class HidingTest : public CalendarViewTest {
 protected:
  // The mapping is stored before the snapshot, because the snapshot derives the status from it:
  // 101 is synced from the start and 102 is pending.
  HidingTest() {
    db_.upsert_mapping("101", "g101", "t1", "Planning", pair_.id);
    store_snapshot(db_, pair_.id,
                   std::vector<OutlookEvent>{timed_event(std::int64_t{101}, "Planning"),
                                             timed_event(std::int64_t{102}, "Lunch")});
    client_.attach_credentials(credentials());
  }

  static GoogleCredentials credentials() {
    GoogleCredentials credentials;
    credentials.token = "access-1";
    credentials.refresh_token = "refresh-1";
    credentials.token_uri = "https://oauth2.example.test/token";
    // The token is valid for another hour, so no token refresh mixes with the calendar requests,
    // whose number and order the tests check exactly.
    credentials.expiry = std::chrono::floor<std::chrono::seconds>(
                             std::chrono::system_clock::now()) + std::chrono::hours(1);
    return credentials;
  }

  std::optional<Json> hide(const std::string& key, GoogleCalendar* google) {
    return set_event_hidden(db_, pair_, key, true, google, log_);
  }

  // "action | subject | detail" of the newest sync log entry.
  std::string newest_log() {
    const SyncLogEntry entry = db_.get_recent_logs(1).at(0);
    return entry.action + " | " + entry.subject.value_or("-") + " | " + entry.detail.value_or("-");
  }

  // This and `lookup_` are read when a request arrives, so a test can change Google's behaviour
  // after the client has been built.
  int delete_status_ = 204;  // Google's answer to a deletion
  // Google's answer to reading an event: 404 unless a test puts one there.
  TransportResponse lookup_ = test::json_answer(404, R"({"error": {"code": 404}})");
  // A GET is the look-up of an event and anything else is taken for a deletion. The error body
  // says 503 whatever failing status is set, so in the 410 test it is the HTTP status that has to
  // decide, not the code in the body.
  test::ScriptedHttp google_{[this](const TransportRequest& request) {
    if (request.method == "GET") return lookup_;
    if (delete_status_ >= 400) {
      return test::json_answer(delete_status_,
                               R"({"error": {"code": 503, "message": "Backend Error"}})");
    }
    return TransportResponse{delete_status_, {}, ""};
  }};
  GoogleCalendar client_{"unused.json", google_.make_transport()};
};

// A mapped event is deleted directly by its Google id, without a look-up first. The order of
// effects matters to the next sync: the mapping goes because the copy is gone, while the hidden
// list keeps the event from being copied again.
TEST_F(HidingTest, WithAWorkingClientRemovesTheGoogleCopy) {
  const auto event = hide("101", &client_);

  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["status"], "hidden");
  EXPECT_EQ((*event)["status_detail"], HIDDEN_BY_YOU);
  ASSERT_EQ(google_.requests().size(), 1u);
  EXPECT_EQ(google_.requests()[0].method, "DELETE");
  EXPECT_THAT(google_.requests()[0].url, HasSubstr("/events/g101?sendUpdates=none"));
  EXPECT_FALSE(db_.get_mapping("101", pair_.id));
  EXPECT_EQ(newest_log(), "hidden | Planning | Removed from Google; hidden by user");
  EXPECT_THAT(log_lines_, ElementsAre("Hidden and removed from Google: Planning"));

  // Hidden again: no mapping, and nothing under the copy's id, so nothing left to remove.
  hide("101", &client_);
  ASSERT_EQ(google_.requests().size(), 2u);
  EXPECT_EQ(google_.requests()[1].method, "GET");
  EXPECT_EQ(newest_log(), "hidden | Planning | Hidden by user");
  EXPECT_EQ(db_.get_hidden_ids(pair_.id), std::set<std::string>{"101"});
}

// The status 410 means the event no longer exists in Google. That is the wanted result, so the
// mapping is dropped; keeping it would make later syncs try to remove nothing.
TEST_F(HidingTest, ACopyAlreadyGoneCountsAsRemoved) {
  delete_status_ = 410;
  const auto event = hide("101", &client_);
  EXPECT_EQ((*event)["status_detail"], HIDDEN_BY_YOU);
  EXPECT_FALSE(db_.get_mapping("101", pair_.id));
}

// The hide itself does not depend on Google. The mapping must stay because it holds the id of the
// copy still to be removed, and the same failure text has to appear in the sync log, in the row's
// detail and in the service log.
TEST_F(HidingTest, AFailedRemovalStillHidesAndKeepsTheMappingForTheNextSync) {
  delete_status_ = 503;
  const auto event = hide("101", &client_);

  const SyncLogEntry entry = db_.get_recent_logs(1).at(0);
  EXPECT_EQ(entry.action, "error");
  EXPECT_EQ(entry.subject, "Planning");
  const std::string failure = entry.detail.value_or("");
  EXPECT_THAT(failure, HasSubstr("Backend Error"));
  EXPECT_EQ((*event)["status"], "hidden");
  EXPECT_EQ((*event)["status_detail"],
            "Hidden, but Google removal failed: " + failure + ". The next sync will retry.");
  EXPECT_THAT(log_lines_, ElementsAre("ERROR removing hidden 'Planning': " + failure));
  EXPECT_TRUE(db_.get_mapping("101", pair_.id));
  EXPECT_EQ(db_.get_hidden_ids(pair_.id), std::set<std::string>{"101"});
}

// Either half missing, the client or the calendar id, is enough to put the removal off. That is no
// failure: no request is sent, neither log gets a line, and the kept mapping tells the next sync
// what to remove.
TEST_F(HidingTest, WithoutClientOrGoogleCalendarLeavesTheRemovalToTheNextSync) {
  const char* note = "Hidden. Its Google copy will be removed on the next sync.";
  EXPECT_EQ((*hide("101", nullptr))["status_detail"], note);

  SyncPair without_calendar = pair_;
  without_calendar.google_calendar_id.reset();
  const auto event = set_event_hidden(db_, without_calendar, "101", true, &client_, log_);
  EXPECT_EQ((*event)["status_detail"], note);

  EXPECT_THAT(google_.requests(), IsEmpty());
  EXPECT_TRUE(db_.get_mapping("101", pair_.id));
  EXPECT_THAT(db_.get_recent_logs(), IsEmpty());
  EXPECT_THAT(log_lines_, IsEmpty());
}

// An unmapped event may still have a copy, left untracked by a run that lost its insert's answer:
// the hide looks up the event's fixed id and removes what it finds there only when it is the job's
// own live copy, conditional on the revision it read.
TEST_F(HidingTest, HidingAnUnmappedEventRemovesOnlyItsOwnUntrackedCopy) {
  // Both values follow from the job's id and the event's key alone, so the test can work out the
  // id that the hide will look up without anything having been stored for event 102.
  const std::string identity = source_identity(pair_.id, "102");
  const std::string copy_id = copy_event_id(identity);
  // Builds Google's answer to the look-up. The marker names the source an event was copied from,
  // and the etag is its revision; its quotes belong to the value and must come back unchanged in
  // the If-Match header.
  const auto found = [&](const char* status, const std::optional<std::string>& marker) {
    Json event = {{"id", copy_id}, {"etag", "\"e1\""}, {"status", status}};
    if (marker) event["extendedProperties"] = {{"private", {{"tavrinSource", *marker}}}};
    return test::json_answer(200, event.dump());
  };
  struct Case {
    const char* name;
    TransportResponse lookup;
    bool removed;
    const char* log_line;  // the service log's line; none when nothing was removed or failed
  };
  const Case cases[] = {
      {"nothing under its id", test::json_answer(404, R"({"error": {"code": 404}})"), false,
       nullptr},
      {"its live copy", found("confirmed", identity), true,
       "Hidden and removed from Google: Lunch"},
      {"its copy, deleted in Google", found("cancelled", identity), false, nullptr},
      {"another job's copy", found("confirmed", std::string(64, '7')), false, nullptr},
      {"an event without a marker", found("confirmed", std::nullopt), false, nullptr},
      {"a failed look-up",
       test::json_answer(503, R"({"error": {"code": 503, "message": "Backend Error"}})"), false,
       "ERROR removing hidden 'Lunch': Google Calendar API error 503: Backend Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lookup_ = c.lookup;
    log_lines_.clear();
    // The recorded requests add up over the cases, so each case looks at those after this index.
    // The first sends one request and the second two, so the third starts at 3.
    const std::size_t earlier = google_.requests().size();

    const auto event = hide("102", &client_);

    const std::vector<TransportRequest> sent = google_.requests();
    ASSERT_EQ(sent.size() - earlier, c.removed ? 2u : 1u);
    EXPECT_EQ(sent[earlier].method, "GET");
    EXPECT_THAT(sent[earlier].url, HasSubstr("/events/" + copy_id + "?"));
    if (c.removed) {
      EXPECT_EQ(sent[earlier + 1].method, "DELETE");
      EXPECT_THAT(sent[earlier + 1].url, HasSubstr("/events/" + copy_id + "?sendUpdates=none"));
      EXPECT_THAT(sent[earlier + 1].headers, Contains(std::pair<std::string, std::string>(
                                                 "If-Match", "\"e1\"")));
    }
    // A failed look-up still ends as a plain hide here and in the row, since it is not known
    // whether a copy exists at all. Just the service log line tells of the error, unlike the
    // failed removal of a mapped copy.
    EXPECT_EQ(newest_log(), c.removed ? "hidden | Lunch | Removed from Google; hidden by user"
                                      : "hidden | Lunch | Hidden by user");
    EXPECT_EQ(log_lines_, c.log_line ? std::vector<std::string>{c.log_line}
                                     : std::vector<std::string>{});
    EXPECT_EQ((*event)["status"], "hidden");
    EXPECT_EQ((*event)["status_detail"], HIDDEN_BY_YOU);
  }
  EXPECT_TRUE(db_.get_mapping("101", pair_.id));
  EXPECT_EQ(db_.get_hidden_ids(pair_.id), std::set<std::string>{"102"});
}

// Unhiding does not work out the status again: the row is set to pending even though its mapping
// is current. The next snapshot applies the rules and, with token "t1" on both sides, finds it
// synced; the changed title "P" plays no part in that.
TEST_F(HidingTest, UnhidingMakesTheRowPendingUntilTheNextSnapshot) {
  hide("101", nullptr);

  const auto event = set_event_hidden(db_, pair_, "101", false);

  EXPECT_EQ((*event)["status"], "pending");
  EXPECT_EQ((*event)["status_detail"], "Not yet synced to Google");
  EXPECT_THAT(db_.get_hidden_ids(pair_.id), IsEmpty());
  EXPECT_EQ(newest_log(), "unhidden | Planning | Will sync to Google on the next run");
  // The mapping survived the hide, so the next snapshot finds the copy current.
  store_snapshot(db_, pair_.id, std::vector<OutlookEvent>{timed_event(std::int64_t{101}, "P")});
  EXPECT_THAT(statuses(pair_.id), ElementsAre("101 synced: -"));
}

TEST_F(HidingTest, AnEventThatIsNotCachedChangesOnlyTheHiddenList) {
  EXPECT_EQ(hide("999", &client_), std::nullopt);
  EXPECT_EQ(db_.get_hidden_ids(pair_.id), std::set<std::string>{"999"});
  EXPECT_EQ(newest_log(), "hidden | (no subject) | Hidden by user");

  EXPECT_EQ(set_event_hidden(db_, pair_, "999", false), std::nullopt);
  EXPECT_THAT(db_.get_hidden_ids(pair_.id), IsEmpty());
}

}  // namespace
}  // namespace tavrin
