// The sync engine against the real stand-ins: classic Outlook through macsim's tools, New Outlook
// through the reader process, and the fake Google service. Runs of one job: what reaches Google,
// the mappings, the result, the log lines and the sync log entries.
#include "sync_engine.h"

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "google_calendar.h"
#include "native_sync.h"
#include "platform/time_zone.h"
#include "request_pacer.h"
#include "support/crashing_transport.h"
#include "support/outlook_model.h"
#include "support/sync_testbed.h"
#include "sync_db.h"
#include "util/app_error.h"
#include "util/sqlite.h"

namespace tavrin {
namespace {

using nlohmann::json;
using test::SyncTestbed;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Every job here runs under this one pair id, and mappings, hidden marks and cached calendar rows
// are all looked up by it. That is how one run finds what an earlier run of the same test stored.
// A test that loops over several scenarios therefore has to clear the pair's mappings itself.
constexpr const char* PAIR = "pair_00000000aa";

// A job's run at a time the test chooses, with its log lines and its sync log entries.
class SyncEngineTest : public ::testing::Test {
 protected:
  // The active Outlook client is fixed when the testbed is built, so a fixture for the other
  // client has to pass it up through this constructor. Setting it later with set_active_client()
  // stands for the user switching clients between runs.
  explicit SyncEngineTest(SyncTestbed::Client client = SyncTestbed::Client::legacy)
      : bed_(client) {}

  // The plain classic job. It leaves delete_removed at its default, and tests that expect a
  // deletion from a bare run() rely on that default. Tests that need another calendar or flag
  // change their own copy.
  SyncRequest request() const {
    SyncRequest request;
    request.outlook_calendar_id = SyncTestbed::CLASSIC_CALENDAR;
    request.google_calendar_id = SyncTestbed::CALENDAR;
    request.pair_id = PAIR;
    return request;
  }

  SyncResult run(const SyncRequest& request) {
    // Both recordings are emptied first, so log_lines, calendar_requests() and calendar_writes()
    // describe the latest run alone. The sync log in the database is not emptied;
    // forget_sync_log() marks a position in it instead.
    bed_.log_lines.clear();
    bed_.clear_requests();
    // The clock reads now_ through `this`, so a test that moves now_ before a run moves the sync
    // window with it. The client is whatever google_ holds at that moment, which lets a test swap
    // in a parallel one first.
    return bed_.engine(*google_, [this] { return now_; }).sync(request);
  }
  SyncResult run() { return run(request()); }

  // "YYYY-MM-DDTHH:MM:00" on the day `day` days from the test's today, local time.
  std::string local(int day, int hour, int minute = 0) const {
    // The day is taken after the conversion to local time. Flooring the UTC time instead would
    // give the wrong date for part of the day in any zone with an offset.
    const auto today = date::floor<date::days>(local_time_zone().to_local(now_));
    // The hours are added to a local time, not to an instant, so local(3, 10) reads 10:00 three
    // days ahead even when the clocks change in between.
    return date::format("%FT%T", date::local_seconds(today + date::days(day)) +
                                     std::chrono::hours(hour) + std::chrono::minutes(minute));
  }

  // A classic event of one hour; `revision` moves its modification date.
  json classic_event(std::int64_t id, const std::string& subject, int day, int revision = 0) const {
    // Revision is used as the minute of the modification date: 0 gives 08:00 and 1 gives 08:01,
    // twenty days ago. Passing 1 with the same title and day thus makes an event that differs only
    // in its marker. All dates hang on now_, so building the same event again after moving now_
    // gives other dates.
    return {{"id", id},
            {"subject", subject},
            {"start", local(day, 10)},
            {"end", local(day, 11)},
            {"modified", local(-20, 8, revision)}};
  }

  // `count` classic events "Meeting <id>" with ids from 1, spread over 20 days.
  void set_meetings(int count) {
    std::vector<json> events;
    for (int id = 1; id <= count; ++id) {
      // The remainder keeps every event between today and 19 days ahead, inside the 30 days of the
      // window. Events 1, 21 and 41 share one slot and differ only in id and title, so nothing may
      // tell them apart by time.
      events.push_back(classic_event(id, "Meeting " + std::to_string(id), id % 20));
    }
    bed_.set_classic_events(events);
  }

  // Four requests in flight, no quota, and a short backoff after a refusal.
  std::unique_ptr<GoogleCalendar> unpaced_parallel_client() const {
    return bed_.parallel_google_client(std::make_shared<RequestPacer>(
        PacerSettings{.quota = 0, .max_in_flight = 4, .first_backoff = 20ms}));
  }

  std::vector<std::string> sync_log_actions() {
    std::vector<std::string> actions;
    for (const SyncLogEntry& entry : bed_.db().get_recent_logs(1000)) {
      // The newest entry comes first from the database, so inserting each one at the front gives
      // the order of writing. A missing subject or detail becomes empty text, which is why an
      // entry for the whole run reads "sync_complete::No changes".
      actions.insert(actions.begin(), entry.action + ":" + entry.subject.value_or("") + ":" +
                                          entry.detail.value_or(""));
    }
    return actions;
  }
  // Nothing is deleted: only the number of entries so far is kept. With three entries before and
  // two added by the next run, new_sync_log() returns the last two. This holds while the log stays
  // below the 1000 entries that are read; from there on the count would stop growing.
  void forget_sync_log() { logged_before_ = bed_.db().get_recent_logs(1000).size(); }
  std::vector<std::string> new_sync_log() {
    std::vector<std::string> all = sync_log_actions();
    // Without an earlier forget_sync_log() the offset is 0 and the whole log comes back.
    return {all.begin() + static_cast<std::ptrdiff_t>(logged_before_), all.end()};
  }

  // Goes from the Outlook id through the stored mapping to the event in Google, so it checks both
  // sides at once. The result is a JSON null when there is no mapping or when the mapped event is
  // not live. Reading a member of that null with [] gives null again, so a comparison with text
  // fails instead of crashing.
  json live_copy(const std::string& outlook_id) {
    const auto mapping = bed_.db().get_mapping(outlook_id, PAIR);
    if (!mapping) return nullptr;
    for (const json& event : bed_.live_events()) {
      if (event["id"] == mapping->google_event_id) return event;
    }
    return nullptr;
  }

  // Must stay declared before google_, whose initializer calls it. Members are built in the order
  // of declaration and destroyed in reverse, so the client also goes before the testbed it came
  // from.
  SyncTestbed bed_;
  std::unique_ptr<GoogleCalendar> google_ = bed_.google_client();
  // Taken once per test, so event dates and the engine's clock agree even if the test runs across
  // midnight.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::size_t logged_before_ = 0;
};

// ---- Legacy runs ----

TEST_F(SyncEngineTest, NothingToDoIsNoChangesAndStillStoresTheRunsEnd) {
  const SyncResult result = run();
  EXPECT_EQ(result.summary(), "No changes");
  // ElementsAre checks the full list and its order, so an extra log line fails this test as well.
  EXPECT_THAT(bed_.log_lines, ElementsAre("Fetching Outlook events (7d back, 30d ahead)...",
                                          "Found 0 Outlook events in date-range query",
                                          "Total events to sync: 0", "Sync complete: No changes"));
  // A run with nothing to do still leaves its closing entry in the sync log.
  EXPECT_THAT(sync_log_actions(), ElementsAre("sync_complete::No changes"));
  EXPECT_THAT(bed_.calendar_writes(), IsEmpty());
}

// Three runs against the same database: the first creates both events, the second sees one
// changed, and the third sees the same Outlook data as the second.
TEST_F(SyncEngineTest, ChangedEventIsUpdatedOnceAndThenCountsAsUnchanged) {
  bed_.set_classic_events({classic_event(11, "Review", 1), classic_event(12, "Lunch", 2)});
  SyncResult first = run();
  EXPECT_EQ(first.summary(), "2 created");
  EXPECT_THAT(first.created_titles, UnorderedElementsAre("Review", "Lunch"));
  EXPECT_THAT(bed_.log_lines, ::testing::Contains("Creating: Review"));
  // Kept so that the second run can be shown to have changed the existing copy and not replaced it
  // by a new one.
  const std::string google_id = bed_.db().get_mapping("11", PAIR)->google_event_id;

  // Title, day and modification date all change for event 11, while event 12 is set again exactly
  // as it was and has to come out as unchanged.
  json changed = classic_event(11, "Review (moved)", 3, 1);
  bed_.set_classic_events({changed, classic_event(12, "Lunch", 2)});
  forget_sync_log();
  const SyncResult second = run();
  EXPECT_EQ(second.summary(), "1 updated, 1 unchanged");
  EXPECT_THAT(second.updated_titles, ElementsAre("Review (moved)"));
  EXPECT_THAT(bed_.log_lines, ::testing::Contains("Updating: Review (moved)"));
  EXPECT_THAT(new_sync_log(),
              ElementsAre("updated:Review (moved):", "sync_complete::1 updated, 1 unchanged"));
  const Mapping mapping = *bed_.db().get_mapping("11", PAIR);
  EXPECT_EQ(mapping.google_event_id, google_id);
  EXPECT_EQ(mapping.subject, "Review (moved)");
  EXPECT_EQ(live_copy("11")["summary"], "Review (moved)");
  // The first 19 characters are the date and time, as in "2030-01-04T10:00:00". Whatever follows
  // them, such as a zone offset, is left out of the comparison with local().
  EXPECT_EQ(live_copy("11")["start"]["dateTime"].get<std::string>().substr(0, 19), local(3, 10));

  const SyncResult third = run();
  // This holds only if the update also stored the new marker in the mapping. With the old marker
  // left there, event 11 would be updated again on every run.
  EXPECT_EQ(third.summary(), "2 unchanged");
  EXPECT_THAT(bed_.calendar_writes(), IsEmpty());
}

TEST_F(SyncEngineTest, ChangedMasterUpdatesEveryOccurrenceInTheWindow) {
  // Starting yesterday with COUNT=4 puts the occurrences on days -1, 0, 1 and 2. Those on days 1
  // and 2 lie ahead at any time of day.
  json master = classic_event(20, "Standup", -1);
  master["is_recurring"] = true;
  master["uid"] = "series-20";
  master["rrule"] = "FREQ=DAILY;COUNT=4";
  bed_.set_classic_events({master});
  const SyncResult first = run();
  // The window starts now: yesterday's and today's 10:00 may lie before it, so count the ids.
  const std::size_t occurrences = first.created_titles.size();
  // At least the two future occurrences must exist. The check also keeps the loops below from
  // passing over an empty list.
  ASSERT_GE(occurrences, 2u);
  for (const Mapping& mapping : bed_.db().get_all_mappings(PAIR)) {
    // Each occurrence is mapped under an id of its own, made from the master's id, and the master
    // itself gets no mapping.
    EXPECT_THAT(mapping.outlook_id, StartsWith("20_occ_"));
  }

  // Only the master changes, from 08:00 to 09:00 in its modification date. No occurrence has a
  // record in Outlook here, so each one has to take its marker from the master for the change to
  // be noticed.
  master["modified"] = local(-20, 9);
  master["location"] = "Room 2";
  bed_.set_classic_events({master});
  const SyncResult second = run();
  EXPECT_EQ(second.updated, static_cast<std::int64_t>(occurrences));
  // The sum is a short way to say that no occurrence was made anew, removed or left as it was.
  EXPECT_EQ(second.created + second.deleted + second.skipped, 0);
  for (const Mapping& mapping : bed_.db().get_all_mappings(PAIR)) {
    EXPECT_EQ(live_copy(mapping.outlook_id)["location"], "Room 2");
  }
}

TEST_F(SyncEngineTest, CopyDeletedInGoogleIsMadeAgainOnTheNextChangeOnly) {
  bed_.set_classic_events({classic_event(11, "Review", 1)});
  run();
  const std::string lost = bed_.db().get_mapping("11", PAIR)->google_event_id;
  bed_.delete_in_google(lost, /*purge=*/true);

  // As long as the modification date has not moved, the run does not repair the lost copy.
  EXPECT_EQ(run().summary(), "1 unchanged");  // the marker is what is compared
  EXPECT_THAT(bed_.calendar_writes(), IsEmpty());

  // Title and day are the same as before and only the revision differs, so the marker alone has to
  // bring the copy back.
  bed_.set_classic_events({classic_event(11, "Review", 1, 1)});
  forget_sync_log();
  const SyncResult changed = run();
  EXPECT_EQ(changed.summary(), "1 created");
  EXPECT_THAT(changed.created_titles, ElementsAre("Review"));
  // The sync log tells this case apart as "re-created" with its reason, while the result counts it
  // as an ordinary creation.
  EXPECT_THAT(new_sync_log(), ElementsAre("re-created:Review:Google event was missing",
                                          "sync_complete::1 created"));
  EXPECT_EQ(bed_.db().get_mapping("11", PAIR)->google_event_id, lost);  // its identity's id
  EXPECT_EQ(live_copy("11")["summary"], "Review");
  EXPECT_EQ(bed_.live_events().size(), 1u);
}

TEST_F(SyncEngineTest, EventThatLeftTheWindowIsDeletedOnlyWithDeleteRemoved) {
  for (const bool delete_removed : {true, false}) {
    SCOPED_TRACE(delete_removed);
    // The previous pass moved the clock three days ahead. It has to go back before the events are
    // built, because their dates are relative to now_.
    now_ = std::chrono::system_clock::now();
    // Without this the second pass would start from the first pass's mappings. The copy of "Kept"
    // is still in Google at that point, and the setup run has to cope with that.
    bed_.db().clear_all_mappings(PAIR);
    bed_.set_classic_events({classic_event(31, "Old", -6), classic_event(32, "Kept", 1)});
    run();
    const std::string old_copy = bed_.db().get_mapping("31", PAIR)->google_event_id;

    now_ += date::days(3);  // "Old" now lies nine days back, outside the seven of the window
    // The Outlook events are not set again after the clock moved, so they keep their real dates
    // and only the window shifts.
    SyncRequest request = this->request();
    request.delete_removed = delete_removed;
    const SyncResult result = run(request);
    if (delete_removed) {
      EXPECT_EQ(result.summary(), "1 deleted, 1 unchanged");
      EXPECT_THAT(result.deleted_titles, ElementsAre("Old"));
      EXPECT_THAT(bed_.log_lines, ::testing::Contains("Deleting: Old"));
      EXPECT_FALSE(bed_.db().get_mapping("31", PAIR).has_value());
    } else {
      EXPECT_EQ(result.summary(), "1 unchanged");
      // With the flag off the mapping stays too, so the copy is still known to the job and not
      // orphaned in Google.
      EXPECT_EQ(bed_.db().get_mapping("31", PAIR)->google_event_id, old_copy);
      EXPECT_THAT(bed_.calendar_writes(), IsEmpty());
    }
    // Looks in Google itself, because a removed mapping alone would not prove that the copy is
    // gone.
    bool live = false;
    for (const json& event : bed_.live_events()) live = live || event["id"] == old_copy;
    EXPECT_EQ(live, !delete_removed);
  }
}

TEST_F(SyncEngineTest, HiddenEventsLoseTheirCopiesFirstAndAreNeverCreated) {
  // Events 41 and 43 get copies before they are hidden. Event 42 appears only afterwards, so it is
  // hidden without ever having had a mapping.
  bed_.set_classic_events({classic_event(41, "Mapped", 1), classic_event(43, "Gone", 2)});
  run();
  bed_.set_classic_events({classic_event(41, "Mapped", 1), classic_event(42, "Unmapped", 2)});
  for (const char* id : {"41", "42", "43"}) bed_.db().hide_event(id, std::nullopt, PAIR);

  forget_sync_log();
  const SyncResult result = run();
  // "Gone" is hidden and also left Outlook: the hidden pass takes it, not the deletion pass.
  EXPECT_EQ(result.summary(), "2 deleted");
  EXPECT_THAT(result.deleted_titles, ElementsAre("Mapped", "Gone"));
  EXPECT_THAT(bed_.log_lines, ::testing::IsSupersetOf({"Removing hidden event from Google: Mapped",
                                                       "Removing hidden event from Google: Gone"}));
  // Neither entry is a plain "deleted": the log names the hiding as the cause. "Unmapped" has no
  // entry because there was nothing to remove for it.
  EXPECT_THAT(new_sync_log(), ElementsAre("hidden:Mapped:Removed from Google; hidden by user",
                                          "hidden:Gone:Removed from Google; hidden by user",
                                          "sync_complete::2 deleted"));
  EXPECT_THAT(bed_.db().get_all_mappings(PAIR), IsEmpty());
  EXPECT_THAT(bed_.live_events(), IsEmpty());

  // Outlook still holds two events, yet hidden ones are counted neither as unchanged nor as
  // anything else. With their mappings gone there is no second attempt to delete.
  EXPECT_EQ(run().summary(), "No changes");
  EXPECT_THAT(bed_.calendar_writes(), IsEmpty());
}

TEST_F(SyncEngineTest, EventWithoutTitleIsCreatedWithAnEmptyTitle) {
  bed_.set_classic_events({classic_event(51, "", 1)});
  const SyncResult result = run();
  EXPECT_EQ(result.summary(), "1 created");
  // The empty title is passed on as it is, with no placeholder in the result or in the log line
  // below.
  EXPECT_THAT(result.created_titles, ElementsAre(""));
  EXPECT_THAT(bed_.log_lines, ::testing::Contains("Creating: "));
  // Accepts a copy with an empty summary as well as one with no summary at all.
  EXPECT_EQ(live_copy("51").value("summary", ""), "");
}

// ---- The calendar view after a run ----

std::map<std::string, std::pair<std::string, std::string>> cache_statuses(SyncDB& db) {
  std::map<std::string, std::pair<std::string, std::string>> statuses;
  for (const EventCacheRow& row : db.get_cached_events(PAIR)) {
    // An absent detail and an empty one look the same here, so these tests cannot tell them apart.
    statuses[row.outlook_id] = {row.status, row.status_detail.value_or("")};
  }
  return statuses;
}

TEST_F(SyncEngineTest, RunRedrawsTheCalendarViewWithEachEventsOutcome) {
  bed_.set_classic_events({classic_event(11, "Synced", 1)});
  run();
  bed_.set_classic_events({classic_event(11, "Synced", 1), classic_event(12, "Failing", 2),
                           classic_event(13, "Hidden", 3)});
  bed_.db().hide_event("13", std::nullopt, PAIR);
  // Strikes a single POST, since no count is given. "Synced" is unchanged and "Hidden" is never
  // created, so the insert of "Failing" is the only request it can meet.
  bed_.add_fault({{"method", "POST"}, {"status", 503}, {"message", "Backend Error"}});
  EXPECT_EQ(run().summary(), "1 unchanged, 1 errors");

  const auto statuses = cache_statuses(bed_.db());
  using Status = std::pair<std::string, std::string>;
  // Comparing the whole map proves that the view has exactly these three rows, hidden and failed
  // events included. The parentheses are needed because the macro would otherwise split its
  // argument at the commas inside the braces.
  EXPECT_EQ(statuses,
            (std::map<std::string, Status>{
                {"11", {"synced", ""}},
                {"12", {"error", "Google Calendar API error 503: Backend Error"}},
                {"13", {"hidden", "Hidden by you. Not synced to Google; still in Outlook."}},
            }));
}

TEST_F(SyncEngineTest, BrokenCalendarViewNeverFailsTheRun) {
  // The trigger is part of the database file, so it also stops the testbed's own connection. This
  // one is a temporary and closes at the end of the statement.
  sqlite::Database(bed_.db_path())
      .execute(
          "CREATE TRIGGER refuse_cache BEFORE INSERT ON event_cache "
          "BEGIN SELECT RAISE(ABORT, 'cache refused'); END;");
  bed_.set_classic_events({classic_event(11, "Review", 1)});
  const SyncResult result = run();
  EXPECT_EQ(result.summary(), "1 created");
  // The failed view shows up as a log line only. The result has no error, and the run goes on to
  // its usual last line.
  EXPECT_THAT(bed_.log_lines, ::testing::Contains(StartsWith("Calendar cache update failed: ")));
  EXPECT_EQ(bed_.log_lines.back(), "Sync complete: 1 created");
  EXPECT_TRUE(bed_.db().get_mapping("11", PAIR).has_value());
}

// ---- Failures ----

// One Google request fails: the event's error is recorded, the others go on, and the next run
// finishes the work.
TEST_F(SyncEngineTest, FailedEventIsRecordedAndTheNextRunRepairsIt) {
  const json review = classic_event(61, "Review", 1);
  const json other = classic_event(62, "Other", 2);
  // "Other" is changed in every case, so each failing run has exactly one piece of work besides
  // the failing one.
  const json other_changed = classic_event(62, "Other", 2, 1);
  struct Case {
    const char* method;
    bool hide_review;
    std::vector<json> before;
    std::vector<json> after;
    const char* error_prefix;
    const char* log_prefix;
  };
  const Case cases[] = {
      {"POST",
       false,
       {other},
       {review, other_changed},
       "Create 'Review': ",
       "ERROR creating 'Review': "},
      {"PUT",
       false,
       {review, other},
       {classic_event(61, "Review", 1, 1), other_changed},
       "Update 'Review': ",
       "ERROR updating 'Review': "},
      {"DELETE",
       false,
       {review, other},
       {other_changed},
       "Delete 'Review': ",
       "ERROR deleting 'Review': "},
      {"DELETE",
       true,
       {review, other},
       {review, other_changed},
       "Hide 'Review': ",
       "ERROR removing hidden 'Review': "},
  };
  const std::string google_error = "Google Calendar API error 503: Backend Error";
  // The cases share one database and one fake Google, so each starts by clearing the mappings. The
  // hiding case has to stay last, because nothing here takes the hidden mark off event 61 again.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.error_prefix);
    bed_.db().clear_all_mappings(PAIR);
    bed_.set_classic_events(test.before);
    run();
    bed_.set_classic_events(test.after);
    if (test.hide_review) bed_.db().hide_event("61", std::nullopt, PAIR);
    const auto before = bed_.db().get_mapping("61", PAIR);
    json fault = {{"method", test.method}, {"status", 503}, {"message", "Backend Error"}};
    // Ties the fault to the copy of "Review". In the PUT case "Other" is updated in the same run
    // and could otherwise be the one to fail. In the POST case there is no mapping and no path,
    // but "Review" is the only insert then.
    if (before) fault["path_contains"] = before->google_event_id;
    bed_.add_fault(fault);
    forget_sync_log();

    const SyncResult failed = run();
    EXPECT_THAT(failed.errors, ElementsAre(test.error_prefix + google_error));
    EXPECT_EQ(failed.total_changed(), 1);  // "Other" was handled all the same
    EXPECT_THAT(bed_.log_lines, ::testing::Contains(test.log_prefix + google_error));
    EXPECT_THAT(new_sync_log(), ::testing::Contains("error:Review:" + google_error));
    // For the POST case both sides are empty; for the others the old mapping must survive
    // unchanged. An updated marker or a deleted mapping would make the next run believe that the
    // work was done.
    EXPECT_EQ(bed_.db().get_mapping("61", PAIR), before);  // nothing claimed that did not happen
    // A copy that could not be removed is shown as an error, not as hidden, because the event is
    // in fact still in Google.
    if (test.hide_review) {
      EXPECT_EQ(
          cache_statuses(bed_.db()).at("61"),
          std::make_pair(std::string("error"), "Could not remove from Google: " + google_error));
    }

    const SyncResult repaired = run();
    EXPECT_THAT(repaired.errors, IsEmpty());
    // The fault is used up after one request, so only "Review" is left to do. "Other" had its new
    // marker stored by the failed run and is unchanged now.
    EXPECT_EQ(repaired.total_changed(), 1);
  }
}

// Successful writes are recorded in groups: a mapping the database refuses fails its own event
// only, and the copy it leaves without a mapping is adopted by the next run, never made twice.
TEST_F(SyncEngineTest, RefusedRecordFailsOnlyItsEventAndTheNextRunAdoptsTheCopy) {
  bed_.set_classic_events({classic_event(60, "Before", 1), classic_event(61, "Review", 2),
                           classic_event(62, "After", 3)});
  {
    // The inner block closes this connection before the run starts. The WHEN clause limits the
    // refusal to event 61, so its neighbours in the same group can show that they are still
    // recorded.
    sqlite::Database raw(bed_.db_path());
    raw.execute(
        "CREATE TRIGGER refuse_review BEFORE INSERT ON sync_map WHEN NEW.outlook_id = '61' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  const SyncResult refused = run();
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_THAT(refused.errors[0], ::testing::StartsWith("Create 'Review': "));
  EXPECT_THAT(refused.created_titles, UnorderedElementsAre("Before", "After"));
  EXPECT_FALSE(bed_.db().get_mapping("61", PAIR));
  // The insert for "Review" had already reached Google when its record was refused, so three
  // copies stand against two mappings.
  EXPECT_EQ(bed_.live_events().size(), 3u);

  sqlite::Database(bed_.db_path()).execute("DROP TRIGGER refuse_review");
  const SyncResult repaired = run();
  EXPECT_THAT(repaired.errors, IsEmpty());
  // Taking over the existing copy is reported as a creation. The count of live events below shows
  // that no fourth one was made.
  EXPECT_THAT(repaired.created_titles, ElementsAre("Review"));
  EXPECT_TRUE(bed_.db().get_mapping("61", PAIR));
  EXPECT_EQ(bed_.live_events().size(), 3u);
}

// The writes of a run fly in parallel, paced to the account's quota: the fake Google service holds
// the same quota and never has to refuse one, and every event gets exactly one copy.
TEST_F(SyncEngineTest, ParallelWritesStayWithinTheQuotaAndCopyEveryEventOnce) {
  // Twice the quota of 30 per second, so the writes cannot all fit in one window and the pacer has
  // to hold some back.
  constexpr int kEvents = 60;
  const PacerSettings pacing{.quota = 30, .window = 1s, .max_in_flight = 4};
  // The fake service enforces the same numbers as the pacer: 30 requests in 1000 ms. If the pacer
  // let too many through, the service would refuse them and the status check below would find it.
  bed_.google().admin("POST", "/_sim/quota", {{"limit", pacing.quota}, {"window_ms", 1000}});
  set_meetings(kEvents);
  google_ = bed_.parallel_google_client(std::make_shared<RequestPacer>(pacing));

  const SyncResult first = run();
  EXPECT_THAT(first.errors, IsEmpty());
  EXPECT_EQ(first.created, kEvents);
  const std::vector<json> writes = bed_.calendar_writes();
  EXPECT_EQ(writes.size(), static_cast<std::size_t>(kEvents));  // one insert per event
  // Checks reads as well as writes. A refused request that later succeeded would leave the result
  // clean, so only the recorded statuses can show that none was refused.
  for (const json& request : bed_.calendar_requests()) EXPECT_EQ(request["status"], 200) << request;
  EXPECT_EQ(bed_.live_events().size(), static_cast<std::size_t>(kEvents));

  const SyncResult again = run();
  EXPECT_EQ(again.skipped, kEvents);
  EXPECT_THAT(bed_.calendar_writes(), IsEmpty());
}

// Quota refusals only delay a write: it is sent again after the backoff, by whichever sender, and
// never fails its event. Other failures fail their event alone; the next run repairs it, and no
// event ever has two copies.
TEST_F(SyncEngineTest, QuotaRefusalsDelayWritesWhileOtherFailuresFailOnlyTheirEvent) {
  constexpr int kEvents = 24;
  set_meetings(kEvents);
  google_ = unpaced_parallel_client();
  bed_.add_fault({{"method", "POST"}, {"status", 429}, {"count", 3}});
  bed_.add_fault({{"method", "POST"}, {"status", 403}, {"reason", "userRateLimitExceeded"},
                  {"count", 3}});
  // Two slow answers let other requests overtake them, so outcomes need not arrive in the order of
  // sending.
  bed_.add_fault({{"method", "POST"}, {"delay_ms", 150}, {"count", 2}});
  bed_.add_fault({{"method", "POST"}, {"status", 503}, {"count", 2}});

  const SyncResult first = run();
  // Of the ten faults, six are quota refusals and two are delays, none of which may cost an event.
  // Only the two 503 answers count as errors, which leaves 24 - 2 = 22 created.
  EXPECT_EQ(first.errors.size(), 2u) << json(first.errors).dump(1);
  EXPECT_EQ(first.created, kEvents - 2);
  EXPECT_EQ(bed_.db().get_all_mappings(PAIR).size(), static_cast<std::size_t>(kEvents - 2));

  const SyncResult repaired = run();
  EXPECT_THAT(repaired.errors, IsEmpty());
  EXPECT_EQ(repaired.created, 2);
  std::set<std::string> copies;
  for (const json& event : bed_.live_events()) copies.insert(event["id"].get<std::string>());
  // Exactly 24 distinct ids are live after the repair. A second copy under another id would make
  // it more, and the loop below checks that every mapping points at one of them.
  EXPECT_EQ(copies.size(), static_cast<std::size_t>(kEvents));
  for (const Mapping& mapping : bed_.db().get_all_mappings(PAIR)) {
    EXPECT_TRUE(copies.contains(mapping.google_event_id)) << mapping.outlook_id;
  }
}

// A first sync sends its new events in batch requests after the first insert, which goes alone.
// Google refusing some of them for the quota only delays them; a copy that exists already (its
// mapping was lost) is adopted from inside a batch, never made twice.
TEST_F(SyncEngineTest, NewEventsGoInBatchesWhoseRefusedInsertsAreSentAgain) {
  constexpr int kEvents = 230;
  set_meetings(kEvents);
  google_ = unpaced_parallel_client();
  // The escaped quotes are part of the match. Without them "Meeting 7" would also match "Meeting
  // 70" to "Meeting 79".
  bed_.add_fault({{"body_contains", "\"Meeting 120\""}, {"status", 429}, {"count", 2}});
  bed_.add_fault({{"body_contains", "\"Meeting 7\""},
                  {"status", 403},
                  {"reason", "userRateLimitExceeded"},
                  {"count", 1}});

  const SyncResult first = run();
  EXPECT_THAT(first.errors, IsEmpty());
  EXPECT_EQ(first.created, kEvents);
  std::map<std::string, std::vector<int>> answers;  // by summary, in the order sent
  std::set<int> batches;
  int alone = 0;
  for (const json& insert : bed_.calendar_writes()) {
    // A first sync should write with inserts only; an update or a deletion here would already be
    // wrong.
    ASSERT_EQ(insert["method"], "POST") << insert;
    answers[insert["body"]["summary"]].push_back(insert["status"]);
    if (insert.contains("batch")) {
      batches.insert(insert["batch"].get<int>());
    } else {
      ++alone;
    }
  }
  // Only the opening insert goes outside a batch, so the refused inserts are sent again inside
  // batches too.
  EXPECT_EQ(alone, 1);
  // Rounds up: 229 events after the first, at 50 to a batch, give (229 + 49) / 50 = 5 in whole
  // numbers. It is a lower bound because inserts sent again may need further batches.
  EXPECT_GE(batches.size(), static_cast<std::size_t>((kEvents - 1 + 49) / 50));
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kEvents));
  for (const auto& [summary, statuses] : answers) {
    if (summary == "Meeting 120") {
      // Two refusals and then success, matching the fault's count of 2. No other event is sent
      // twice, so a refusal inside a batch does not repeat its neighbours.
      EXPECT_THAT(statuses, ElementsAre(429, 429, 200));
    } else if (summary == "Meeting 7") {
      EXPECT_THAT(statuses, ElementsAre(403, 200));
    } else {
      EXPECT_THAT(statuses, ElementsAre(200)) << summary;
    }
  }
  EXPECT_EQ(bed_.live_events().size(), static_cast<std::size_t>(kEvents));

  const std::vector<std::string> lost = {"30", "31", "32"};
  std::vector<std::string> copies;
  for (const std::string& outlook_id : lost) {
    copies.push_back(bed_.db().get_mapping(outlook_id, PAIR)->google_event_id);
    // Only the mapping is dropped. The copy stays in Google, so the next run sees an event that
    // looks new but already exists there.
    bed_.db().delete_mapping(outlook_id, PAIR);
  }
  const SyncResult again = run();
  EXPECT_THAT(again.errors, IsEmpty());
  EXPECT_EQ(again.created, 3);
  EXPECT_EQ(bed_.live_events().size(), static_cast<std::size_t>(kEvents));
  for (std::size_t index = 0; index < lost.size(); ++index) {
    // The restored mapping has to name the old copy, which a count of live events alone would not
    // prove.
    EXPECT_EQ(bed_.db().get_mapping(lost[index], PAIR)->google_event_id, copies[index]);
  }
  int batched_duplicates = 0;
  for (const json& write : bed_.calendar_writes()) {
    // Each condition adds 1 when true. Status 409 is Google's answer to an insert whose id is
    // already taken.
    batched_duplicates +=
        write["method"] == "POST" && write["status"] == 409 && write.contains("batch");
  }
  // Three inserts meet an existing copy, but the first of the run goes alone, so two of them are
  // answered inside a batch.
  EXPECT_EQ(batched_duplicates, 2);
}

// What cannot be recorded in the sync log is not recorded anywhere else: the run stops and the
// caller hears of it.
TEST_F(SyncEngineTest, SyncLogThatCannotBeWrittenIsRaised) {
  bed_.set_classic_events({classic_event(11, "Review", 1)});
  sqlite::Database(bed_.db_path())
      .execute(
          "CREATE TRIGGER refuse_log BEFORE INSERT ON sync_log "
          "BEGIN SELECT RAISE(ABORT, 'log refused'); END;");
  // Unlike a refused row of the calendar view, which only gives a log line, this error leaves
  // sync() as an exception.
  EXPECT_THROW(run(), AppError);
}

TEST_F(SyncEngineTest, FailedOutlookReadEndsTheRunBeforeGoogleIsTouched) {
  bed_.set_classic_events({classic_event(71, "Review", 1)});
  run();
  // Outlook is emptied as well, so a run that mistook the failed read for an empty calendar would
  // delete the copy of "Review".
  bed_.set_classic_events({});
  // Refused Automation: nothing can be read, and nothing may be taken for deleted.
  bed_.mac().edit_state([](json& state) { state["automation_denied"] = true; });

  forget_sync_log();
  const SyncResult result = run();
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_THAT(result.errors[0], StartsWith("Outlook read failed: AppleScript error: "));
  // The result carries the prefix "Outlook read failed: ", which is 21 characters long, and the
  // log line carries the same message without it.
  EXPECT_EQ(bed_.log_lines.back(), "ERROR: " + result.errors[0].substr(21));
  // The error is the only entry: a failed classic read writes no "sync_complete".
  EXPECT_THAT(new_sync_log(), ElementsAre("error::" + result.errors[0]));
  EXPECT_THAT(bed_.calendar_requests(), IsEmpty());
  EXPECT_TRUE(bed_.db().get_mapping("71", PAIR).has_value());
}

TEST_F(SyncEngineTest, ClassicJobWhileNewOutlookIsActiveChangesNothing) {
  bed_.set_classic_events({classic_event(81, "Review", 1)});
  run();
  // The first run was made while classic Outlook was active, so a mapping and a copy exist that
  // the refused run must leave alone.
  bed_.set_active_client(SyncTestbed::Client::new_outlook);
  forget_sync_log();
  const std::string refusal =
      "This job still refers to a Legacy Outlook calendar. Migrate its event mappings before "
      "syncing. Google events are preserved.";

  const SyncResult result = run();
  EXPECT_THAT(result.errors, ElementsAre("Outlook read failed: " + refusal));
  EXPECT_EQ(result.total_changed(), 0);
  EXPECT_EQ(bed_.log_lines.back(), "ERROR: " + refusal);
  EXPECT_THAT(new_sync_log(), ElementsAre("error::Outlook read failed: " + refusal));
  EXPECT_THAT(bed_.calendar_requests(), IsEmpty());
  EXPECT_EQ(bed_.db().get_all_mappings(PAIR).size(), 1u);
}

TEST_F(SyncEngineTest, UnknownActiveClientStopsTheRunBeforeAnyRead) {
  bed_.set_active_client(std::nullopt);
  const std::string stopped =
      "Sync stopped: Outlook's active mode could not be verified. Calendar reads may contain "
      "outdated data. Open Outlook and check again.";
  // A classic calendar and a negative id, which stands for a New Outlook one, are stopped alike.
  // The explicit type gives both list elements the same type, which the loop over a braced list
  // requires.
  for (const std::int64_t calendar : {SyncTestbed::CLASSIC_CALENDAR, std::int64_t{-42}}) {
    SyncRequest request = this->request();
    request.outlook_calendar_id = calendar;
    forget_sync_log();
    const SyncResult result = run(request);
    EXPECT_THAT(result.errors, ElementsAre(stopped));
    // This is the only line of the run; not even the "Fetching" line comes before it.
    EXPECT_THAT(bed_.log_lines, ElementsAre("ERROR: " + stopped));
    EXPECT_THAT(new_sync_log(), ElementsAre("error::" + stopped));
    EXPECT_THAT(bed_.calendar_requests(), IsEmpty());
  }
}

TEST_F(SyncEngineTest, NewOutlookJobWhileClassicOutlookIsActiveStillEndsTheRun) {
  SyncRequest request = this->request();
  // The negative id is enough to make this a New Outlook job, so it is refused while the classic
  // client is active.
  request.outlook_calendar_id = -281474976710655;
  forget_sync_log();
  const SyncResult result = run(request);
  const std::string refusal = "This job requires New Outlook. Open New Outlook before syncing.";
  EXPECT_THAT(result.errors, ElementsAre(refusal));
  EXPECT_EQ(result.summary(), "1 errors");
  EXPECT_THAT(bed_.log_lines, ElementsAre("ERROR: " + refusal));
  // In contrast to the classic refusals, the error has no "Outlook read failed" prefix and a
  // "sync_complete" entry follows it.
  EXPECT_THAT(new_sync_log(), ElementsAre("error::" + refusal, "sync_complete::1 errors"));
  EXPECT_THAT(bed_.calendar_requests(), IsEmpty());
}

// A series whose rule cannot be read is one failure: nothing of it is copied, what was copied of
// it stays (the read says nothing about those copies), and the rest of the run goes on.
TEST_F(SyncEngineTest, UnreadableSeriesFailsAloneAndKeepsItsCopies) {
  json master = classic_event(91, "Standup", 1);
  master["is_recurring"] = true;
  master["uid"] = "series-91";
  master["rrule"] = "FREQ=DAILY;COUNT=3";
  bed_.set_classic_events({classic_event(92, "Fine", 1), master});
  // Three occurrences of "Standup" plus "Fine". The mappings read next cover all four copies.
  ASSERT_EQ(run().summary(), "4 created");
  const std::vector<Mapping> copies = bed_.db().get_all_mappings(PAIR);

  master["rrule"] = "FREQ=DAILY;INTERVAL=two";
  // The new modification date marks the series as changed along with its rule.
  master["modified"] = local(-20, 9);
  bed_.set_classic_events({classic_event(92, "Fine", 1), master, classic_event(93, "New", 2)});
  forget_sync_log();
  const SyncResult result = run();

  const std::string error =
      "The recurrence rule of 'Standup' cannot be read: FREQ=DAILY;INTERVAL=two (its INTERVAL is "
      "not a whole number).";
  // One error for the series, not one for each of its three occurrences.
  EXPECT_THAT(result.errors, ElementsAre("Create 'Standup': " + error));
  // The single unchanged event is "Fine". The three older copies of the series are counted neither
  // as unchanged nor as deleted, since the run could not decide about them.
  EXPECT_EQ(result.summary(), "1 created, 1 unchanged, 1 errors");
  EXPECT_THAT(result.created_titles, ElementsAre("New"));
  EXPECT_THAT(bed_.log_lines, ::testing::Contains("ERROR creating 'Standup': " + error));
  EXPECT_THAT(new_sync_log(), ElementsAre("error:Standup:" + error, "created:New:",
                                          "sync_complete::1 created, 1 unchanged, 1 errors"));
  for (const Mapping& copy : copies) {
    EXPECT_TRUE(bed_.db().get_mapping(copy.outlook_id, PAIR).has_value()) << copy.outlook_id;
    EXPECT_FALSE(live_copy(copy.outlook_id).is_null()) << copy.outlook_id;
  }
  EXPECT_EQ(bed_.live_events().size(), copies.size() + 1);
}

// A deleted occurrence loses its copy; a moved one carries its copy along, to another day.
TEST_F(SyncEngineTest, OccurrencesDeletedOrMovedInOutlookChangeTheirOwnCopies) {
  json master = classic_event(95, "Standup", 1);
  master["is_recurring"] = true;
  master["uid"] = "series-95";
  master["rrule"] = "FREQ=DAILY;COUNT=3";
  bed_.set_classic_events({master});
  ASSERT_EQ(run().summary(), "3 created");
  // An occurrence's id is the master's id plus the day on which the rule puts it, as in
  // "95_occ_20300104". It is built from now_ in the same way as local(), so both mean the same
  // day.
  const auto id_on = [this](int day) {
    const auto today = date::floor<date::days>(local_time_zone().to_local(now_));
    return "95_occ_" + date::format("%Y%m%d", today + date::days(day));
  };
  const std::string moved_copy = bed_.db().get_mapping(id_on(3), PAIR)->google_event_id;

  // Takes out the occurrence of day 2 by its exact start, 10:00 local time.
  master["exdates"] = {local(2, 10)};
  master["modified"] = local(-20, 9);
  // The moved occurrence is an Outlook event with an id of its own, 96. The shared uid ties it to
  // the series, and recurrence_id names the start it had under the rule, day 3 at 10:00.
  json moved = classic_event(96, "Standup (moved)", 4, 1);
  moved["start"] = local(4, 14);
  moved["end"] = local(4, 15);
  moved["uid"] = "series-95";
  moved["is_occurrence"] = true;
  moved["recurrence_id"] = local(3, 10);
  bed_.set_classic_events({master, moved});
  const SyncResult result = run();

  // Day 1 is updated because the master's modification date moved, day 3 because its occurrence
  // was moved, and day 2 is the deletion.
  EXPECT_EQ(result.summary(), "2 updated, 1 deleted");
  EXPECT_FALSE(bed_.db().get_mapping(id_on(2), PAIR).has_value());
  // The mapping stays under the original day, not under day 4 or id 96. Otherwise the move would
  // turn into a deletion and a new copy.
  EXPECT_EQ(bed_.db().get_mapping(id_on(3), PAIR)->google_event_id, moved_copy);
  EXPECT_EQ(live_copy(id_on(3))["summary"], "Standup (moved)");
  EXPECT_EQ(live_copy(id_on(3))["start"]["dateTime"].get<std::string>().substr(0, 19),
            local(4, 14));
  EXPECT_EQ(bed_.live_events().size(), 2u);
}

// ---- New Outlook jobs ----

class NewOutlookSyncTest : public SyncEngineTest {
 protected:
  NewOutlookSyncTest() : SyncEngineTest(SyncTestbed::Client::new_outlook) {}

  SyncRequest native_request() const {
    SyncRequest request = this->request();
    // Only the calendar id differs from the classic request; this is what sends the job down the
    // New Outlook path.
    request.outlook_calendar_id = test::OutlookModel::new_outlook_calendar_id();
    return request;
  }

  // Two single events tomorrow and the day after, in New Outlook's store.
  void publish_two_events() {
    test::OutlookModel model(local_time_zone());
    for (int day : {1, 2}) {
      test::ModelEvent event;
      // Each event takes its own serial from the model, so the two stay distinct in the store.
      event.serial = model.next_serial();
      event.subject = "Native " + std::to_string(day);
      event.start = date::local_seconds(date::floor<date::days>(local_time_zone().to_local(now_)) +
                                        date::days(day) + std::chrono::hours(9));
      model.events.push_back(event);
    }
    bed_.mac().home.write_store(model.new_outlook_store());
  }
};

TEST_F(NewOutlookSyncTest, PlannerRunsTheJobAndItsEndIsStoredWithoutALogLine) {
  publish_two_events();
  forget_sync_log();
  const SyncResult result = run(native_request());
  EXPECT_EQ(result.summary(), "2 created");
  for (const Mapping& mapping : bed_.db().get_all_mappings(PAIR)) {
    // The copy's id is computed from the pair and the Outlook id. It can be worked out again
    // without any mapping, which is what recovery after a crash depends on.
    EXPECT_EQ(mapping.google_event_id,
              "tv" + source_identity(PAIR, mapping.outlook_id));
  }
  EXPECT_EQ(bed_.live_events().size(), 2u);
  EXPECT_THAT(new_sync_log().back(), "sync_complete::2 created");
  // The end of the run is in the sync log, but the "Sync complete" line that a classic run prints
  // must not appear here.
  EXPECT_THAT(bed_.log_lines, ::testing::Not(::testing::Contains(StartsWith("Sync complete"))));
  for (const auto& [id, status] : cache_statuses(bed_.db())) {
    EXPECT_THAT(id, StartsWith("hx:"));
    EXPECT_EQ(status.first, "synced");
  }
  EXPECT_EQ(cache_statuses(bed_.db()).size(), 2u);
}

TEST_F(NewOutlookSyncTest, FailedItemReachesTheCalendarViewAndFailedPlanChangesNothing) {
  publish_two_events();
  // Hits one of the two inserts. Which one is left open, hence the [12] in the pattern and the
  // unordered check of the statuses.
  bed_.add_fault({{"method", "POST"}, {"status", 503}, {"message", "Backend Error"}});
  const SyncResult partly = run(native_request());
  ASSERT_EQ(partly.errors.size(), 1u);
  EXPECT_THAT(
      partly.errors[0],
      ::testing::MatchesRegex("Create Native [12]: Google Calendar API error 503: Backend Error"));
  std::vector<std::string> statuses;
  for (const auto& [id, status] : cache_statuses(bed_.db())) statuses.push_back(status.first);
  EXPECT_THAT(statuses, UnorderedElementsAre("synced", "error"));

  // Google cannot be listed: the plan fails before any write, and the run still ends.
  bed_.add_fault({{"method", "GET"}, {"status", 503}, {"message", "Backend Error"}});
  forget_sync_log();
  const auto rows_before = bed_.db().get_cached_events(PAIR);
  const SyncResult failed = run(native_request());
  const std::string error = "Google Calendar API error 503: Backend Error";
  EXPECT_THAT(failed.errors, ElementsAre(error));
  EXPECT_THAT(bed_.log_lines, ::testing::Contains("ERROR: " + error));
  // A failed plan still closes the run in the sync log, with the error entry first.
  EXPECT_THAT(new_sync_log(), ElementsAre("error::" + error, "sync_complete::1 errors"));
  EXPECT_THAT(bed_.calendar_writes(), IsEmpty());
  // The view keeps its two rows, so a plan that failed does not empty the calendar.
  EXPECT_EQ(bed_.db().get_cached_events(PAIR).size(), rows_before.size());
}

// The process stops after Google made a copy and before its mapping was written: the next run
// finds the copy by its fixed id and takes it over instead of making a second one.
TEST_F(NewOutlookSyncTest, CrashBetweenInsertAndMappingLeavesOneCopy) {
  publish_two_events();
  test::CrashPlan crash;
  crash.at = 2;  // the list, then the first insert
  // The insert reaches Google before the simulated stop, so the copy exists although the engine
  // never sees the answer.
  crash.after_send = true;
  {
    // This client goes to the engine directly, not through run(), so google_ stays intact for the
    // second run. The block destroys the crashing client before the database is reopened.
    auto crashing = bed_.google_client(std::make_unique<test::CrashingTransport>(crash));
    EXPECT_THROW(bed_.engine(*crashing, [this] { return now_; }).sync(native_request()),
                 test::SimulatedCrash);
  }
  // The transport notes the interrupted request in the plan. Checking for a POST proves that the
  // stop fell on the insert and not on the list before it.
  ASSERT_TRUE(crash.lost.has_value());
  EXPECT_EQ(crash.lost->method, "POST");
  EXPECT_THAT(bed_.db().get_all_mappings(PAIR), IsEmpty());
  EXPECT_EQ(bed_.live_events().size(), 1u);

  // Reopening stands for a new process, so the next run can use only what had reached the database
  // file.
  bed_.reopen_db();
  // The copy the crashed run made is found by its id and adopted as it is.
  EXPECT_EQ(run(native_request()).summary(), "1 created, 1 unchanged");
  EXPECT_EQ(bed_.live_events().size(), 2u);
  // The adopted copy gets its missing mapping although the summary counts it as unchanged. Classic
  // runs count an adopted copy as created.
  EXPECT_EQ(bed_.db().get_all_mappings(PAIR).size(), 2u);
}

}  // namespace
}  // namespace tavrin
