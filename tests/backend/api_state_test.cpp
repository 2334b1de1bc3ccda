// ApiState with a scripted engine: the refusals and locks of a run, the reconnect protection, the
// scheduler's due times and passes, its thread's start and bounded stop, and the connect job.
#include "api_state.h"

#include <time.h>

#include <fstream>
#include <future>
#include <limits>
#include <set>

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_utils.h"
#include "platform/time_zone.h"
#include "support/environment_variable.h"
#include "support/recording_browser.h"
#include "support/temp_dir.h"
#include "sync_db.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Local times of a fixed day in a fixed zone, so that last_sync texts and instants agree.
class FixedZone {
 public:
  // Members are initialised before this body runs, so tz_ has already set TZ when tzset() makes
  // the C library read it.
  FixedZone() { ::tzset(); }

  // The conversion goes through local_time_zone(), so a FixedZone must be alive when this is
  // called. The day lies before New York's change to summer time, so each local time of it names
  // exactly one instant.
  static Clock::time_point at(std::chrono::minutes time_of_day) {
    using namespace date;
    return local_time_zone().to_sys(local_days{2026_y / March / 3} + time_of_day);
  }

 private:
  // Without the second tzset() the C library would go on using New York after TZ is restored, and
  // later tests in the same process would inherit it.
  struct ResetAfterRestore {
    ~ResetAfterRestore() { ::tzset(); }
  } reset_;  // destroyed after tz_ has put TZ back
  test::ScopedEnvironmentVariable tz_{"TZ", "America/New_York"};
};

// Takes a 24-hour local time: at(21, 15) is 1275 minutes after midnight, the instant a last_sync
// text writes as 09:15 PM.
Clock::time_point at(int hour, int minute) {
  return FixedZone::at(std::chrono::hours(hour) + std::chrono::minutes(minute));
}

struct RunCall {
  std::string pair_id;
  bool delete_removed;
};

// Records every run and answers through the test's script, which may block or throw.
class ScriptedSyncRunner final : public SyncRunner {
 public:
  using Script = std::function<SyncResult(const SyncPair&)>;

  // The call is recorded before the script answers, so a run that throws still counts in calls().
  // The script is copied under the lock but called outside it; otherwise a blocked script would
  // hold mutex_ and the test could not read calls() meanwhile.
  SyncResult run(const SyncPair& pair, bool delete_removed, OutlookReadRound*) override {
    Script script;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({pair.id, delete_removed});
      script = script_;
    }
    // An empty script stands for a run that changed nothing and met no errors.
    return script ? script(pair) : SyncResult{};
  }
  SyncPreview preview(const SyncPair&, bool) override { return {}; }
  // Checks go into a list of their own, so they never show up in calls() or run_ids().
  DriftReport check_copies(const SyncPair& pair) override {
    std::lock_guard lock(mutex_);
    checked_.push_back(pair.id);
    return {};
  }

  void set_script(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Returns a copy, because a scheduler thread may append to the list while the test looks at it.
  std::vector<RunCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> checked_ids() const {
    std::lock_guard lock(mutex_);
    return checked_;
  }
  // Leaves the locking to calls(). Taking mutex_ here as well would lock a non-recursive mutex
  // twice on one thread.
  std::vector<std::string> run_ids() const {
    std::vector<std::string> ids;
    for (const RunCall& call : calls()) ids.push_back(call.pair_id);
    return ids;
  }

 private:
  mutable std::mutex mutex_;  // guards the members below
  Script script_;
  std::vector<RunCall> calls_;
  std::vector<std::string> checked_;
};

// A run that waits inside the engine until the test lets it finish.
class BlockedRun {
 public:
  // The script captures this object, so it must outlive the run it blocks. It serves one run only:
  // entered_ can be set once, and a second run through the same script would throw
  // std::future_error.
  explicit BlockedRun(ScriptedSyncRunner& runner) {
    runner.set_script([this](const SyncPair&) {
      // Signals before it waits, so once wait_until_entered() succeeds the run is known to be
      // inside the engine, with whatever locks its caller took still held.
      entered_.set_value();
      release_future_.wait();
      return SyncResult{};
    });
  }
  void wait_until_entered() { ASSERT_EQ(entered_future_.wait_for(10s), std::future_status::ready); }
  void release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  // Each future is taken from the promise declared just above it, so this declaration order has to
  // stay.
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
};

class ApiStateTest : public ::testing::Test {
 protected:
  // Builds a job that passes the checks made before a run, without saving it. Tests then spoil one
  // field at a time. The interval keeps its default, which the scheduler tests below rely on being
  // 15 minutes.
  SyncPair job(const std::string& id, const std::optional<std::string>& account = "a@example.com") {
    SyncPair pair;
    pair.id = id;
    pair.outlook_calendar_id = 7;
    pair.google_calendar_id = "cal-" + id;
    pair.google_account_id = account;
    return pair;
  }
  SyncPair save(const SyncPair& pair) { return config.upsert_pair(pair); }

  // Only the newest 500 lines are searched, so a text pushed out by later lines counts as not
  // logged.
  std::vector<std::string> log_lines() const { return activity_log.newest(500); }
  bool logged(const std::string& text) const {
    for (const std::string& line : log_lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Polls the log, since the awaited line comes from another thread. The deadline turns a line
  // that never comes into a failure instead of an endless loop.
  void wait_until_logged(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!logged(text)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never logged: " << text;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Declared first so that New York is in force before at(9, 20) initialises now, and stays so
  // until the other members are gone.
  FixedZone zone;
  test::TempDir folder;
  Clock::time_point now = at(9, 20);  // the configuration store's clock, which stamps last_sync
  // The lambda reads now at each call, so a test that assigns now moves the time stamped by later
  // runs.
  ConfigStore config{folder / "sync_config.json", [this] { return now; }};
  SyncDB db{folder / "sync_state.db"};
  GoogleAccountManager accounts{
      GoogleAccountSettings{.data_dir = folder.path(),
                            .client_config_file = folder / "credentials.json",
                            .log = {},
                            .make_transport = make_curl_transport,
                            .sign_in_time_limit = 30s}};
  ActivityLog activity_log{get_logger("tavrin.backend")};
  ScriptedSyncRunner runner;
  // Declared last, so it is destroyed first, while the log, stores and runner handed to it still
  // exist.
  ApiState state{activity_log, config, db, accounts, runner};
};

// --- one run ---------------------------------------------------------------------------------

TEST_F(ApiStateTest, RefusalsComeBeforeTheEngineAndChangeNothing) {
  // Each of these jobs lacks exactly one thing, so every refusal can be traced to a single check.
  // An Outlook id of 0 and an empty Google id both count as a missing calendar.
  SyncPair no_outlook = job("no_outlook");
  no_outlook.outlook_calendar_id = 0;
  SyncPair no_google = job("no_google");
  no_google.google_calendar_id = "";
  SyncPair no_account = job("no_account", std::nullopt);  // no connected account sees its calendar
  for (const SyncPair& pair : {no_outlook, no_google, no_account}) save(pair);

  struct Case {
    std::string pair_id;
    int status;
    std::string message;
  };
  for (const Case& c : {Case{"missing", 404, "Sync pair not found"},
                        Case{"no_outlook", 400, "Sync pair is missing calendars"},
                        Case{"no_google", 400, "Sync pair is missing calendars"},
                        Case{"no_account", 400, "Sync pair is missing a Google account"}}) {
    try {
      state.run_sync_pair(c.pair_id);
      // Reached only when no exception came, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << c.pair_id << " was run";
    } catch (const AppError& error) {
      EXPECT_EQ(error.http_status(), c.status) << c.pair_id;
      EXPECT_EQ(error.what(), c.message) << c.pair_id;
    }
  }
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(config.get_pair("no_account")->last_sync);
}

TEST_F(ApiStateTest, ARunStampsTheJobAndAnswersItsResult) {
  save(job("p1"));
  // This single mapping is what tracked_count reports as 1 below; the scripted runner writes
  // nothing to the database.
  db.upsert_mapping("o1", "g1", "m1", "Standup", "p1");
  runner.set_script([](const SyncPair&) {
    SyncResult result;
    result.created = 2;
    result.created_titles = {"A", "B"};
    return result;
  });

  const SyncRunResult run = state.run_sync_pair("p1");

  ASSERT_TRUE(run.pair);
  // The stamp is the fixture's now, 09:20, in the same text form that next_scheduled_run() reads
  // back.
  EXPECT_EQ(run.pair->last_sync, "2026-03-03 09:20 AM");
  EXPECT_EQ(config.get_pair("p1")->last_sync, "2026-03-03 09:20 AM");
  EXPECT_EQ(run.tracked_count, 1);
  const nlohmann::ordered_json answer = to_json(run);
  EXPECT_EQ(answer.at("summary"), "2 created");
  EXPECT_EQ(answer.at("created_titles"), nlohmann::ordered_json({"A", "B"}));
  EXPECT_EQ(answer.at("pair").at("id"), "p1");
  // ordered_json keeps insertion order, so this pins the order of the members as well as their
  // names.
  std::vector<std::string> members;
  for (const auto& [name, value] : answer.items()) members.push_back(name);
  EXPECT_THAT(members, ElementsAre("summary", "created", "updated", "deleted", "skipped",
                                   "held_deletions", "errors", "warnings", "created_titles",
                                   "updated_titles", "deleted_titles", "pair", "tracked_count"));
  EXPECT_TRUE(logged("] Starting sync for pair p1"));
  EXPECT_TRUE(logged("] Completed sync for pair p1: 2 created"));
}

TEST_F(ApiStateTest, AnErrorThatEscapesTheEngineLeavesLastSyncAndReleasesTheLock) {
  save(job("p1"));
  runner.set_script(
      [](const SyncPair&) -> SyncResult { throw AppError("Google account not connected: a"); });
  EXPECT_THROW(state.run_sync_pair("p1"), AppError);
  EXPECT_FALSE(config.get_pair("p1")->last_sync);

  runner.set_script({});
  // Had the exception left the sync lock held, this run would be refused as a second one.
  EXPECT_NO_THROW(state.run_sync_pair("p1"));
}

// The second run is for a different job, which shows that one lock covers all jobs rather than one
// lock each.
TEST_F(ApiStateTest, ASecondRunIsRefusedAtOnceWhileOneRuns) {
  save(job("p1"));
  save(job("p2"));
  BlockedRun blocked(runner);
  auto first = std::async(std::launch::async, [this] { return state.run_sync_pair("p1"); });
  blocked.wait_until_entered();

  // Runs on its own thread so that a run waiting for the lock can be told from one refused at
  // once.
  auto second = std::async(std::launch::async, [this] { state.run_sync_pair("p2"); });
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready) << "the second run waited";
  try {
    // get() rethrows on this thread whatever the second run threw.
    second.get();
    ADD_FAILURE() << "the second run was not refused";
  } catch (const AppError& error) {
    EXPECT_EQ(error.http_status(), 409);
    EXPECT_STREQ(error.what(), "Another sync is already running");
  }
  EXPECT_FALSE(state.try_lock_sync().owns_lock());

  blocked.release();
  EXPECT_EQ(first.get().pair->id, "p1");
  // Only p1 reached the engine, so the refusal of p2 came before it.
  EXPECT_THAT(runner.run_ids(), ElementsAre("p1"));
}

TEST_F(ApiStateTest, ReconnectProtectionHoldsUntilARunWithoutErrors) {
  SyncPair keeps_copies = job("keeps", "a@example.com");
  keeps_copies.delete_removed = false;
  save(job("p1", "a@example.com"));
  save(keeps_copies);
  save(job("other", "b@example.com"));
  // Marks both jobs of the account, p1 and keeps. The job of the other account serves as the
  // control.
  config.protect_account_syncs("a@example.com");
  ASSERT_FALSE(config.get_pair("other")->preserve_next_sync());

  // The errors are returned in the result, not thrown: the run completes and is stamped, yet the
  // protection has to survive it.
  runner.set_script([](const SyncPair&) {
    SyncResult failed;
    failed.errors = {"Create 'Standup': quota"};
    return failed;
  });
  const SyncRunResult with_errors = state.run_sync_pair("p1");
  EXPECT_TRUE(logged("] First sync after reconnecting: preserving all existing Google events."));
  EXPECT_TRUE(with_errors.pair->preserve_next_sync());
  EXPECT_TRUE(with_errors.pair->last_sync);  // stamped all the same

  runner.set_script({});
  // This run is itself still protected, as calls[1] shows. The flag is cleared only after it ends
  // without errors, so the next run of p1 is the first that may delete.
  EXPECT_FALSE(state.run_sync_pair("p1").pair->preserve_next_sync());
  state.run_sync_pair("p1");
  state.run_sync_pair("keeps");
  state.run_sync_pair("keeps");
  state.run_sync_pair("other");

  const std::vector<RunCall> calls = runner.calls();
  // Stops the test here on a wrong count, because the lines below index six elements.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_FALSE(calls[0].delete_removed);  // protected, with errors
  EXPECT_FALSE(calls[1].delete_removed);  // still protected
  EXPECT_TRUE(calls[2].delete_removed);   // protection cleared
  EXPECT_FALSE(calls[3].delete_removed);  // the job's own switch
  // The first run of this job ended without errors and so used up its protection. What keeps
  // deletion off here is delete_removed alone.
  EXPECT_FALSE(calls[4].delete_removed);
  EXPECT_TRUE(calls[5].delete_removed);  // another account's job was never protected
}

// --- due times and scheduler passes ------------------------------------------------------------

TEST(NextScheduledRun, FollowsLastSyncByTheInterval) {
  FixedZone zone;
  struct Case {
    std::optional<std::string> last_sync;
    // In minutes. The 200000000 of one case is about 380 years, more than a 64-bit nanosecond
    // clock can add to a date in 2026.
    std::int64_t interval;
    Clock::time_point now;
    Clock::time_point due;
  };
  const Case cases[] = {
      {"2026-03-03 09:00 AM", 15, at(9, 20), at(9, 20)},  // overdue: due at once
      {"2026-03-03 09:00 AM", 15, at(9, 5), at(9, 15)},
      {"2026-03-03 09:00 PM", 15, at(9, 5), at(21, 15)},
      {"2026-03-03 12:30 AM", 60, at(0, 40), at(1, 30)},
      {"2026-03-03 09:00 AM", 0, at(9, 0), at(9, 1)},  // an interval of at least one minute
      {std::nullopt, 15, at(9, 5), at(9, 20)},
      {"yesterday", 15, at(9, 5), at(9, 20)},
      {"2026-03-03 09:00", 15, at(9, 5), at(9, 20)},           // no AM or PM
      {"2026-03-03 09:00 AM extra", 15, at(9, 5), at(9, 20)},  // text after the time
      {"2026-03-03 13:00 PM", 15, at(9, 5), at(9, 20)},
      // Beyond the clock's range: never due, rather than wrapped round into the past.
      {"2026-03-03 09:00 AM", 200000000, at(9, 20), Clock::time_point::max()},
      {std::nullopt, std::numeric_limits<std::int64_t>::max(), at(9, 5), Clock::time_point::max()},
      {"9999-12-31 11:59 PM", 15, at(9, 5), at(9, 20)},  // a year the clock cannot count
  };
  for (const Case& c : cases) {
    SyncPair pair;
    pair.last_sync = c.last_sync;
    pair.sync_interval = c.interval;
    EXPECT_EQ(next_scheduled_run(pair, c.now), c.due) << c.last_sync.value_or("(none)");
  }
}

TEST(NextScheduledRun, ReadsLastSyncInTheMachinesZone) {
  FixedZone zone;  // New York: 09:00 there is 14:00 UTC in March before the clocks change
  SyncPair pair;
  pair.last_sync = "2026-03-03 09:00 AM";
  pair.sync_interval = 15;
  using namespace date;
  // The same instant as 09:00 in New York. Were the text read as UTC, the job would be hours
  // overdue and due at utc_morning itself, without the 15 minutes.
  const Clock::time_point utc_morning = sys_days{2026_y / March / 3} + 14h;
  EXPECT_EQ(next_scheduled_run(pair, utc_morning), utc_morning + 15min);
}

class SchedulerTest : public ApiStateTest {
 protected:
  // One pass at `when`, with the jobs' last_sync stamped at that time.
  std::vector<std::string> pass_at(Clock::time_point when) {
    const std::size_t before = runner.calls().size();
    now = when;
    state.run_scheduler_iteration(schedule, when);
    const std::vector<std::string> all = runner.run_ids();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  // Kept from pass to pass, because it holds the due time of jobs that have no readable last_sync
  // to work from.
  Schedule schedule;
};

// With the default 15 minutes, overdue falls due at 09:15 and fresh at 09:25. The manual, disabled
// and calendar-less jobs carry a last_sync days old, so only their ineligibility can keep them
// from running.
TEST_F(SchedulerTest, RunsJobsWhenDueAndNeverManualOrIneligibleOnes) {
  SyncPair overdue = job("overdue");
  overdue.last_sync = "2026-03-03 09:00 AM";
  SyncPair fresh = job("fresh");
  fresh.last_sync = "2026-03-03 09:10 AM";
  SyncPair never_synced = job("never");
  SyncPair unreadable = job("unreadable");
  unreadable.last_sync = "soon";
  SyncPair manual = job("manual");
  // Zero means manual to the scheduler, although next_scheduled_run() on its own would treat it as
  // one minute.
  manual.sync_interval = 0;
  manual.last_sync = "2026-03-01 09:00 AM";
  SyncPair disabled = job("disabled");
  disabled.enabled = false;
  disabled.last_sync = "2026-03-01 09:00 AM";
  SyncPair no_calendar = job("no_calendar");
  no_calendar.google_calendar_id.reset();
  no_calendar.last_sync = "2026-03-01 09:00 AM";
  for (const SyncPair& pair :
       {overdue, fresh, never_synced, unreadable, manual, disabled, no_calendar}) {
    save(pair);
  }

  EXPECT_THAT(pass_at(at(9, 20)), ElementsAre("overdue"));
  EXPECT_TRUE(logged("] Scheduled sync due for pair overdue"));
  // The job's copies in Google are checked after its run, as none was checked yet.
  EXPECT_THAT(runner.checked_ids(), ElementsAre("overdue"));
  // One minute before fresh is due, and the job that ran at 09:20 does not run again either.
  EXPECT_THAT(pass_at(at(9, 24)), ElementsAre());
  EXPECT_THAT(pass_at(at(9, 25)), ElementsAre("fresh"));
  // First seen at 09:20 without a readable last_sync: due one interval later. The overdue job was
  // stamped "09:20 AM" and is due again at 09:35 too.
  EXPECT_THAT(pass_at(at(9, 35)), ElementsAre("overdue", "never", "unreadable"));
  // Several intervals have gone by for each job, yet each runs once: missed runs are not made up.
  EXPECT_THAT(pass_at(at(12, 0)), ElementsAre("overdue", "fresh", "never", "unreadable"));
  EXPECT_EQ(schedule.size(), 4u);  // ineligible jobs have no entry

  // Editing a job reschedules it at once; deleting it drops its entry.
  SyncPair edited = *config.get_pair("fresh");
  // The job was read back from the store, so it carries the 12:00 stamp. Saving the old fresh
  // object would put back 09:10, and with 60 minutes it would be overdue at once.
  edited.sync_interval = 60;
  save(edited);
  config.delete_pair("never");
  EXPECT_THAT(pass_at(at(12, 1)), ElementsAre());
  EXPECT_EQ(schedule.count("never"), 0u);
  // Under its old interval fresh would have been due at 12:15. Its absence here shows that the new
  // one, 12:00 plus 60 minutes, is in force.
  EXPECT_THAT(pass_at(at(12, 59)), ElementsAre("overdue", "unreadable"));
  EXPECT_THAT(pass_at(at(13, 0)), ElementsAre("fresh"));
}

// All three jobs are due at 09:20, but only failing reaches the engine, so the other two can be
// seen in the log alone.
TEST_F(SchedulerTest, RefusedAndFailedRunsAreLoggedAndWaitAnInterval) {
  SyncPair refused = job("refused", std::nullopt);  // no account sees its calendar
  refused.last_sync = "2026-03-03 08:00 AM";
  SyncPair failing = job("failing");
  failing.last_sync = "2026-03-03 08:00 AM";
  SyncPair unusable = job("unusable");
  unusable.last_sync = "2026-03-03 08:00 AM";
  unusable.days_back = -1;
  save(refused);
  save(failing);
  save(unusable);
  runner.set_script(
      [](const SyncPair&) -> SyncResult { throw AppError("Google account not connected: a"); });

  EXPECT_THAT(pass_at(at(9, 20)), ElementsAre("failing"));
  EXPECT_TRUE(
      logged("] Scheduled sync skipped for pair refused: Sync pair is missing a Google account"));
  EXPECT_TRUE(
      logged("] ERROR: Scheduled sync failed for pair failing: Google account not connected: a"));
  EXPECT_TRUE(logged(
      "] Scheduled sync skipped for pair unusable: Sync pair unusable cannot be used until it is "
      "corrected: its days_back must be between 0 and 3650 days"));
  // The failed run left last_sync at 08:00, from which the job would be due at every pass. It
  // waits one interval from the failed attempt instead, until 09:35.
  EXPECT_THAT(pass_at(at(9, 34)), ElementsAre());
  EXPECT_THAT(pass_at(at(9, 35)), ElementsAre("failing"));
}

// Unlike a run started by hand, which is refused with 409 while another holds the lock, a
// scheduled run waits its turn.
TEST_F(SchedulerTest, AScheduledRunWaitsForTheSyncLock) {
  SyncPair overdue = job("overdue");
  overdue.last_sync = "2026-03-03 08:00 AM";
  save(overdue);
  auto held = state.try_lock_sync();
  ASSERT_TRUE(held.owns_lock());

  auto pass = std::async(std::launch::async,
                         [this] { state.run_scheduler_iteration(schedule, at(9, 20)); });
  // The line is written before the pass takes the lock, so seeing it means the pass has got as far
  // as this job.
  wait_until_logged("Scheduled sync due for pair overdue");
  // The timeout is the expected outcome: the pass is still waiting while held owns the lock.
  EXPECT_EQ(pass.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(runner.calls().empty());

  held.unlock();
  ASSERT_EQ(pass.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(runner.run_ids(), ElementsAre("overdue"));
}

TEST_F(SchedulerTest, TheThreadRunsAPassAtOnceAndStopsWithoutWaitingForItsPoll) {
  SyncPair overdue = job("overdue");
  overdue.last_sync = "2026-03-03 08:00 AM";
  save(overdue);
  state.start_scheduler();
  state.start_scheduler();  // already running: nothing more
  wait_until_logged("Completed sync for pair overdue");

  const auto before = std::chrono::steady_clock::now();
  state.stop_scheduler();
  // The thread is between passes by now, so a short stop shows that its sleep is interrupted
  // rather than slept out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(logged("] Background sync scheduler stopped"));
  EXPECT_FALSE(state.has_abandoned_work());
  // Counts the start lines, since a second thread would have logged one of its own.
  int started = 0;
  for (const std::string& line : log_lines()) {
    if (line.find("Background sync scheduler started") != std::string::npos) ++started;
  }
  EXPECT_EQ(started, 1);
}

TEST_F(SchedulerTest, ARunStillGoingAtTheStopBoundIsAbandoned) {
  SyncPair overdue = job("overdue");
  overdue.last_sync = "2026-03-03 08:00 AM";
  save(overdue);
  BlockedRun blocked(runner);
  state.start_scheduler();
  blocked.wait_until_entered();

  const auto before = std::chrono::steady_clock::now();
  state.stop_scheduler();
  const auto waited = std::chrono::steady_clock::now() - before;
  // The lower limit shows that the stop really gave the run its full time; the margins on both
  // sides allow for timer and scheduling delays.
  EXPECT_GE(waited, SCHEDULER_STOP_WAIT - 100ms);
  EXPECT_LT(waited, SCHEDULER_STOP_WAIT + 2s);
  EXPECT_TRUE(state.has_abandoned_work());

  // Let the abandoned run end before the state goes away.
  blocked.release();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The abandoned thread still uses the state, the runner and blocked, so the test must not return
  // before that work has ended.
  while (state.has_abandoned_work()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
}

// --- the connect job ---------------------------------------------------------------------------

class ConnectJobTest : public ApiStateTest {
 protected:
  // Writes the client file at the path already given to accounts. The temporary stream closes at
  // the end of the statement, so the file is complete before a test begins. Its endpoints are on
  // the loopback address, which keeps the sign-in on this machine.
  ConnectJobTest() {
    std::ofstream(folder / "credentials.json") << R"({"installed": {
        "client_id": "1-test.apps.googleusercontent.com", "client_secret": "s",
        "auth_uri": "http://127.0.0.1:9/auth", "token_uri": "http://127.0.0.1:9/token",
        "redirect_uris": ["http://localhost"]}})";
  }

  // Returns the last snapshot even when the deadline has passed, so a sign-in that hangs shows up
  // as "running" in the caller's status check.
  ConnectSnapshot wait_until_finished() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      ConnectSnapshot snapshot = state.google_connect_snapshot();
      if (snapshot.status != "running" || std::chrono::steady_clock::now() > deadline) {
        return snapshot;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  test::RecordingBrowser browser;
  // Must follow browser, whose program path it puts into BROWSER for the sign-in to launch.
  test::ScopedEnvironmentVariable browser_variable{"BROWSER", browser.program().string()};
};

// Returns 200 when the call throws nothing and then leaves message as it was, so message is only
// meaningful after another status. Exceptions other than AppError pass through.
int conflict_status(const std::function<void()>& call, std::string& message) {
  try {
    call();
  } catch (const AppError& error) {
    message = error.what();
    return error.http_status();
  }
  return 200;
}

TEST_F(ConnectJobTest, AReconnectProtectsItsJobsAndRefusesTheirRuns) {
  save(job("a1", "a@example.com"));
  save(job("b1", "b@example.com"));

  // Given in mixed case on purpose: the target comes back in lower case and still matches the
  // saved job.
  const ConnectSnapshot started = state.start_google_connect("A@Example.com");
  EXPECT_EQ(started.status, "running");
  EXPECT_EQ(started.target_account_id, "a@example.com");
  // The protection is set when the sign-in starts, not when it succeeds.
  EXPECT_TRUE(config.get_pair("a1")->preserve_next_sync());
  EXPECT_FALSE(config.get_pair("b1")->preserve_next_sync());
  EXPECT_EQ(to_json(started), nlohmann::ordered_json::parse(
                                  R"({"status": "running", "account": null, "error": null,
                                      "target_account_id": "a@example.com"})"));
  const std::string url = browser.wait_for_opened(1);

  // A repeated start for the same account joins the sign-in in progress instead of failing; the
  // check of browser.opened() below shows that no second page was opened.
  const ConnectSnapshot again = state.start_google_connect("a@example.com");
  EXPECT_EQ(again.status, "running");
  EXPECT_EQ(again.target_account_id, "a@example.com");
  std::string message;
  EXPECT_EQ(conflict_status([&] { state.start_google_connect("b@example.com"); }, message), 409);
  EXPECT_EQ(message, "Another Google sign-in is already in progress.");
  // Naming no account is a different request from the one in progress, so it conflicts too.
  EXPECT_EQ(conflict_status([&] { state.start_google_connect(); }, message), 409);

  EXPECT_EQ(conflict_status([&] { state.run_sync_pair("a1"); }, message), 409);
  EXPECT_EQ(message, "This account is reconnecting. Sync will resume after sign-in.");
  EXPECT_EQ(conflict_status([&] { state.run_sync_pair("b1"); }, message), 200);

  // Plays the user who declines on the consent page, which ends the waiting sign-in with
  // access_denied.
  test::RecordingBrowser::refuse(url);
  const ConnectSnapshot finished = wait_until_finished();
  EXPECT_EQ(finished.status, "error");
  EXPECT_THAT(finished.error.value_or(""), HasSubstr("access_denied"));
  EXPECT_EQ(finished.target_account_id, "a@example.com");
  EXPECT_TRUE(logged("] ERROR: Google OAuth flow failed: "));
  EXPECT_THAT(browser.opened(), ElementsAre(url));  // the browser opened once
  // A failed sign-in keeps the protection; the job runs again, protected.
  EXPECT_TRUE(config.get_pair("a1")->preserve_next_sync());
  EXPECT_EQ(conflict_status([&] { state.run_sync_pair("a1"); }, message), 200);
  // The last call is the run of a1 just made. It may not delete, though the job's own switch would
  // allow it.
  EXPECT_FALSE(runner.calls().back().delete_removed);
}

// A sign-in without a target could turn out to be for any account, so it protects no job and holds
// back only those that have none.
TEST_F(ConnectJobTest, ASignInOfANewAccountHoldsBackJobsWithoutAccount) {
  save(job("unassigned", std::nullopt));
  save(job("a1", "a@example.com"));
  EXPECT_EQ(state.start_google_connect().target_account_id, std::nullopt);
  const std::string url = browser.wait_for_opened(1);
  EXPECT_FALSE(config.get_pair("a1")->preserve_next_sync());

  std::string message;
  // Outside a sign-in this job gets 400 for its missing account; while one is running the 409
  // takes precedence.
  EXPECT_EQ(conflict_status([&] { state.run_sync_pair("unassigned"); }, message), 409);
  EXPECT_EQ(message, "This account is reconnecting. Sync will resume after sign-in.");
  EXPECT_EQ(conflict_status([&] { state.run_sync_pair("a1"); }, message), 200);
  // Here the running sign-in has no target either, so the same call joins it instead of
  // conflicting.
  EXPECT_EQ(state.start_google_connect().status, "running");

  test::RecordingBrowser::refuse(url);
  EXPECT_EQ(wait_until_finished().status, "error");
  // A new start leaves the error behind.
  const ConnectSnapshot restarted = state.start_google_connect();
  EXPECT_EQ(restarted.status, "running");
  EXPECT_FALSE(restarted.error);
  // Ends the second sign-in as well, so that none is still waiting when the fixture is torn down.
  test::RecordingBrowser::refuse(browser.wait_for_opened(2));
  EXPECT_EQ(wait_until_finished().status, "error");
}

}  // namespace
}  // namespace tavrin
