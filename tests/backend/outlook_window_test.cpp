// One job's window read through the simulated Mac's classic Outlook: series masters outside the
// window merged once and expanded, recurring series as Outlook writes them against RFC 5545
// worked out here, the include-recurring switch, and the two read failures.
#include "outlook_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <date/tz.h>

#include "classic_scripts.h"
#include "platform/time_zone.h"
#include "support/environment_variable.h"
#include "support/outlook_client.h"
#include "support/outlook_model.h"
#include "support/simulated_outlook.h"
#include "util/iso_time.h"

namespace tavrin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using nlohmann::json;

json event(std::int64_t id, const std::string& subject, const std::string& start,
           const std::string& end) {
  return {{"id", id}, {"subject", subject}, {"start", start}, {"end", end},
          {"uid", "uid-" + std::to_string(id)}};
}

// Every run of the rows script fails while everything else goes to the simulated Mac.
class RowsRunFails final : public ProcessRunner {
 public:
  explicit RowsRunFails(ProcessRunner& mac) : mac_(mac) {}
  ProcessResult run(const ProcessRequest& request) override {
    if (request.arguments.at(1) == classic_scripts::event_rows()) {
      return {1, "", "execution error: Microsoft Outlook got an error: boom. (-1728)\n"};
    }
    return mac_.run(request);
  }

 private:
  ProcessRunner& mac_;
};

// Calendar 7, read on Saturday January 31, 2026 at 15:30 with 7 days back and 14 ahead: a single
// event, a weekly series that began years ago with one changed occurrence, and a short daily
// series that begins inside the window (so both reads return its master).
class OutlookWindowTest : public ::testing::Test {
 protected:
  OutlookWindowTest() {
    json weekly = event(8, "Weekly since 2020", "2020-01-06T09:00:00", "2020-01-06T09:30:00");
    weekly["is_recurring"] = true;
    weekly["rrule"] = "FREQ=WEEKLY;UNTIL=20300101T090000;BYDAY=MO";
    weekly["uid"] = "series-8";
    json moved = event(9, "Weekly, moved", "2026-02-09T11:00:00", "2026-02-09T11:30:00");
    moved["is_occurrence"] = true;
    moved["uid"] = "series-8";
    moved["recurrence_id"] = "2026-02-09T09:00:00";
    json daily = event(10, "Three mornings", "2026-02-03T08:00:00", "2026-02-03T08:15:00");
    daily["is_recurring"] = true;
    daily["rrule"] = "FREQ=DAILY;COUNT=3";
    json calendar = {{"id", 7}, {"name", "Work"}, {"account", "ann@example.com"}};
    calendar["events"] = {event(1, "Dentist", "2026-02-10T10:00:00", "2026-02-10T11:00:00"),
                          weekly, moved, daily};
    mac_.edit_state([&](json& state) {
      state["current_date"] = "2026-01-31T15:30:00";
      state["classic_outlook"]["calendars"] = {calendar};
    });
  }

  OutlookWindowRead read(bool include_recurring, OutlookCalendar* outlook = nullptr) {
    const auto now = local_time_zone().to_sys(date::local_days(date::year(2026) / 1 / 31) +
                                              std::chrono::hours(15) + std::chrono::minutes(30));
    return collect_outlook_events(outlook ? *outlook : mac_.outlook, {7, 7, 14, include_recurring},
                                  [this](const std::string& line) { log_.push_back(line); }, now);
  }

  static std::vector<std::string> ids(const OutlookWindowRead& read) {
    std::vector<std::string> keys;
    for (const auto& [id, record] : read.events) keys.push_back(id);
    return keys;
  }

  test::SimulatedOutlook mac_{{"--client", "legacy"}};
  std::vector<std::string> log_;
};

TEST_F(OutlookWindowTest, MergesMastersOutsideTheWindowOnceAndExpandsThem) {
  const OutlookWindowRead result = read(true);
  EXPECT_THAT(ids(result), UnorderedElementsAre("1", "8_occ_20260126", "8_occ_20260202",
                                                "8_occ_20260209", "10_occ_20260203",
                                                "10_occ_20260204", "10_occ_20260205"));
  EXPECT_EQ(text_or_empty(result.events.find("8_occ_20260209")->subject), "Weekly, moved");
  EXPECT_EQ(result.window.start, LocalTime(date::local_days(date::year(2026) / 1 / 24) +
                                           std::chrono::hours(15) + std::chrono::minutes(30)));
  EXPECT_THAT(log_, Contains("Fetching Outlook events (7d back, 14d ahead)..."));
  EXPECT_THAT(log_, Contains("Found 3 Outlook events in date-range query"));
  EXPECT_THAT(log_, Contains("Found 1 additional recurring master(s) outside date range"));
}

TEST_F(OutlookWindowTest, WithoutRecurringEventsOnlySingleEventsRemain) {
  EXPECT_THAT(ids(read(false)), ElementsAre("1"));
  const auto series_inventories =
      std::count_if(mac_.runner.requests.begin(), mac_.runner.requests.end(), [](const ProcessRequest& r) {
        return r.arguments.at(1) == classic_scripts::window_inventory() && r.arguments.back() != "window";
      });
  EXPECT_EQ(series_inventories, 0) << "no series listed without recurring events";
}

// A failing rows run is taken for a calendar that changed under the read and read again; the
// third failure is the read's.
TEST_F(OutlookWindowTest, ReadFailuresAreTheWindowReadsFailure) {
  RowsRunFails failing_runner(mac_.runner);
  OutlookCalendar failing_outlook(failing_runner, mac_.native, mac_.home.path());
  try {
    read(true, &failing_outlook);
    FAIL() << "the rows run's failure was not raised";
  } catch (const OutlookReadError& error) {
    EXPECT_THAT(error.what(), StartsWith("Outlook read failed: AppleScript error: "));
    EXPECT_THAT(error.detail(), HasSubstr("boom"));
  }
  EXPECT_EQ(std::count_if(mac_.runner.requests.begin(), mac_.runner.requests.end(),
                          [](const ProcessRequest& r) {
                            return r.arguments.at(1) == classic_scripts::window_inventory();
                          }),
            3);

  mac_.edit_state([](json& state) { state["automation_denied"] = true; });
  try {
    read(true);
    FAIL() << "the window read failure was not raised";
  } catch (const OutlookReadError& error) {
    EXPECT_THAT(error.what(), StartsWith("Outlook read failed: "));
    EXPECT_THAT(error.what(), HasSubstr("-1743"));
    EXPECT_EQ(std::string("Outlook read failed: ") + error.detail(), error.what());
  }
}

// Texts an invitation's sender or the user can choose, copied through the simulated Mac's
// osascript into every text field of one event: each comes back verbatim, and the event read
// beside it is the same as when it is read alone.
TEST_F(OutlookWindowTest, HostileTextsAreCopiedVerbatimAndChangeNoOtherEvent) {
  const auto neighbour_alone = [this] {
    return *read(false).events.find("1");
  }();
  const std::string hostile[] = {
      "Lunch%%ROW%%1%%FIELD%%Forged%%FIELD%%Room%%ROW%%",
      "%%FIELD%%",
      "\x1e\x1f",
      "a\x1f" "1\x1e",
      "\x10_\x10^\x10P\x10",
      "line one\r\nline two\r\n",
      "\ttabbed\t",
      "  blanks  ",
      "emoji \U0001F600 and e\u0301",
  };
  for (const std::string& text : hostile) {
    SCOPED_TRACE(::testing::PrintToString(text));
    mac_.edit_state([&](json& state) {
      json odd = event(2, text, "2026-02-11T10:00:00", "2026-02-11T11:00:00");
      odd["location"] = text;
      odd["organizer"] = text;
      odd["category"] = text;
      state["classic_outlook"]["calendars"][0]["events"].push_back(odd);
    });
    const OutlookWindowRead result = read(false);
    EXPECT_THAT(ids(result), UnorderedElementsAre("1", "2"));
    const OutlookEvent* odd = result.events.find("2");
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(odd->subject, text);
    EXPECT_EQ(odd->location, text);
    EXPECT_EQ(odd->organizer, text);
    EXPECT_EQ(odd->category, text);
    EXPECT_EQ(*result.events.find("1"), neighbour_alone);
    mac_.edit_state([](json& state) { state["classic_outlook"]["calendars"][0]["events"].erase(4); });
  }
}

// A daily 11:00 series read 20 days ahead: an occurrence inside the window moved past its end
// leaves nothing at its original date, and one moved in from past the end is copied at its new
// date, under the id of its original one.
TEST(MovedOccurrences, CountWhereTheyAreAndReplaceWhereTheyWere) {
  using namespace std::chrono_literals;
  const test::ScopedEnvironmentVariable zone("TZ", "Europe/Berlin");
  const date::local_days today = date::local_days(date::year(2026) / 3 / 2);
  const auto at = [&](int day, std::chrono::minutes time) {
    return date::format("%FT%T", date::local_seconds(today + date::days(day) + time));
  };
  json master = event(1, "Stand-up", at(-30, 11h), at(-30, 11h + 15min));
  master["is_recurring"] = true;
  master["rrule"] = "FREQ=DAILY";
  master["uid"] = "series-1";
  const auto moved = [&](std::int64_t id, int from_day, int to_day) {
    json changed = event(id, "Stand-up, moved", at(to_day, 14h), at(to_day, 14h + 15min));
    changed["is_occurrence"] = true;
    changed["uid"] = "series-1";
    changed["recurrence_id"] = at(from_day, 11h);
    return changed;
  };
  test::SimulatedOutlook mac({"--client", "legacy"});
  mac.edit_state([&](json& state) {
    state["current_date"] = at(0, 8h);
    state["classic_outlook"]["calendars"] = {
        {{"id", 7}, {"name", "Work"}, {"events", {master, moved(2, 15, 25), moved(3, 30, 10)}}}};
  });
  const OutlookWindowRead read = collect_outlook_events(
      mac.outlook, {7, 0, 20, true}, [](const std::string&) {},
      local_time_zone().to_sys(date::local_seconds(today + 8h)));

  const auto day_id = [&](int day) {
    return "1_occ_" + date::format("%Y%m%d", today + date::days(day));
  };
  EXPECT_FALSE(read.events.contains(day_id(15))) << "a copy is left at the original date";
  EXPECT_FALSE(read.events.contains(day_id(25)));
  const OutlookEvent* moved_in = read.events.find(day_id(30));
  ASSERT_NE(moved_in, nullptr) << "the occurrence moved into the window is missing";
  EXPECT_EQ(parse_outlook_dt(text_or_empty(moved_in->start_time)),
            date::local_seconds(today + date::days(10) + 14h));
  ASSERT_NE(read.events.find(day_id(10)), nullptr) << "the day it moved to keeps its own";
  EXPECT_EQ(read.events.size(), 20u) << "days 0 to 19 at 11:00 but day 15, and the one moved in";
}

// ---- The window's bounds, the same for both clients ----

// Read on a Monday at 15:30 with 7 days back and 20 ahead: events at and around both bounds.
// Each event lists the starts the read must give for it.
class WindowBounds : public ::testing::TestWithParam<test::Client> {
 protected:
  static constexpr int kBack = 7;
  static constexpr int kAhead = 20;

  struct Case {
    test::ModelEvent event;
    std::vector<date::local_seconds> expected;
  };

  WindowBounds() : zone_(local_time_zone()), model_(zone_) {}

  const date::local_days today_ = date::local_days(
      date::floor<date::days>(local_time_zone().to_local(std::chrono::system_clock::now())));
  const date::local_seconds now_ = today_ + std::chrono::hours(15) + std::chrono::minutes(30);
  const date::local_seconds from_ = now_ - date::days(kBack);
  const date::local_seconds to_ = now_ + date::days(kAhead);
  const date::local_days first_day_ = today_ - date::days(kBack);
  const date::local_days last_day_ = today_ + date::days(kAhead);

  std::vector<Case> cases() {
    using namespace std::chrono_literals;
    std::vector<Case> made;
    const auto single = [&](std::string subject, date::local_seconds start,
                            std::chrono::minutes length, bool in) {
      test::ModelEvent event;
      event.subject = std::move(subject);
      event.start = start;
      event.length = length;
      made.push_back({event, in ? std::vector{start} : std::vector<date::local_seconds>{}});
    };
    single("starts at the window's start", from_, 30min, true);
    single("zero length at the window's start", from_, 0min, true);
    single("ends at the window's start", from_ - 30min, 30min, false);
    single("starts a minute before and ends inside", from_ - 1min, 30min, true);
    single("starts a minute before the window's end", to_ - 1min, 30min, true);
    single("starts at the window's end", to_, 30min, false);
    single("on the last day after the window's end", last_day_ + 16h, 30min, false);

    const auto all_day = [&](std::string subject, date::local_days day, bool in) {
      test::ModelEvent event;
      event.subject = std::move(subject);
      event.start = day;
      event.length = date::days(1);
      event.all_day = true;
      made.push_back({event, in ? std::vector{date::local_seconds(day)}
                                : std::vector<date::local_seconds>{}});
    };
    all_day("all day on the day before the first", first_day_ - date::days(1), false);
    all_day("all day on the first day", first_day_, true);
    all_day("all day on the last day", last_day_, true);
    all_day("all day on the day after the last", last_day_ + date::days(1), false);

    // Daily series from ten days before the window to ten days past it.
    const auto series = [&](std::string subject, std::chrono::minutes time) {
      test::ModelEvent event;
      event.subject = std::move(subject);
      event.start = first_day_ - date::days(10) + time;
      event.length = 30min;
      event.count = kBack + kAhead + 21;
      Case c{event, {}};
      for (int i = 0; i < event.count; ++i) {
        const date::local_seconds start = event.start + date::days(i);
        if (start + event.length > from_ && start < to_) c.expected.push_back(start);
      }
      made.push_back(c);
    };
    series("daily at 09:15", 9h + 15min);  // in on the last day, not on the first
    series("daily at 16:00", 16h);         // in on the first day, not on the last
    return made;
  }

  // What the read gives, as subject to starts in local wall time.
  std::map<std::string, std::vector<date::local_seconds>> read(test::Client client) {
    const bool classic = client == test::Client::classic;
    test::SimulatedOutlook mac({"--client", classic ? "legacy" : "new"});
    if (classic) {
      mac.edit_state([&](json& state) {
        state["classic_outlook"]["calendars"] = {
            {{"id", 7}, {"name", "Work"}, {"events", model_.classic_events()}}};
      });
    } else {
      mac.home.write_store(model_.new_outlook_store());
    }
    const std::int64_t calendar = classic ? 7 : test::OutlookModel::new_outlook_calendar_id();
    const OutlookWindowRead read = collect_outlook_events(
        mac.outlook, {calendar, kBack, kAhead, true}, [](const std::string&) {},
        zone_.to_sys(now_));
    std::map<std::string, std::vector<date::local_seconds>> starts;
    for (const auto& [id, event] : read.events) {
      starts[text_or_empty(event.subject)].push_back(start_of(event));
    }
    for (auto& [subject, list] : starts) std::sort(list.begin(), list.end());
    return starts;
  }

  date::local_seconds start_of(const OutlookEvent& event) const {
    const std::string text = text_or_empty(event.start_time);
    if (const auto classic = try_parse_outlook_dt(text)) return *classic;
    const auto instant = parse_iso_instant(text);
    EXPECT_TRUE(instant) << text;
    return date::floor<std::chrono::seconds>(zone_.to_local(instant.value_or(Instant{})));
  }

  const date::time_zone& zone_;
  test::OutlookModel model_;
};

TEST_P(WindowBounds, EventsAtTheBoundsAreReadAlikeByBothClients) {
  const std::vector<Case> table = cases();
  for (const Case& c : table) {
    test::ModelEvent event = c.event;
    event.serial = model_.next_serial();
    event.modified = model_.next_modified();
    model_.events.push_back(event);
  }
  const auto starts = read(GetParam());
  for (const Case& c : table) {
    const auto texts = [](const std::vector<date::local_seconds>& list) {
      std::vector<std::string> written;
      for (const date::local_seconds start : list) written.push_back(date::format("%F %R", start));
      return written;
    };
    const auto found = starts.find(c.event.subject);
    EXPECT_EQ(found == starts.end() ? std::vector<std::string>{} : texts(found->second),
              texts(c.expected))
        << c.event.subject;
  }
}

INSTANTIATE_TEST_SUITE_P(BothClients, WindowBounds,
                         ::testing::Values(test::Client::classic, test::Client::new_outlook),
                         [](const auto& info) { return test::client_name(info.param); });

// ---- Recurring series as classic Outlook writes them ----

using date::local_days;
using date::local_seconds;
using namespace std::chrono_literals;

// An occurrence changed in Outlook: the start it had in the pattern and its new one.
struct Move {
  local_seconds original;
  local_seconds start;
};

// One series, its times in its own zone's wall time, with the starts RFC 5545 gives its rule
// worked out by hand (`pattern`, before deletions and moves; at least to the window's end).
struct SeriesSpec {
  std::int64_t id = 0;
  std::string subject;
  std::string rrule;
  local_seconds first;
  std::vector<local_seconds> pattern;
  std::optional<std::string> tzid;  // none: floating times
  std::optional<std::string> zone;  // the zone of its wall times; none: the machine's
  std::vector<local_seconds> deleted;
  std::vector<Move> moved;
  bool all_day = false;
};

struct SeriesCase {
  const char* name;
  std::vector<SeriesSpec> series;
};

local_days day(int year, unsigned month, unsigned day_of_month) {
  return local_days(date::year(year) / date::month(month) / date::day(day_of_month));
}

// Every day from `from` to `to` whose weekday is one of `weekdays`, at `time`.
std::vector<local_seconds> days_between(local_days from, local_days to, std::chrono::minutes time,
                                        std::vector<date::weekday> weekdays = {}) {
  std::vector<local_seconds> starts;
  for (local_days d = from; d <= to; d += date::days(1)) {
    if (weekdays.empty() ||
        std::find(weekdays.begin(), weekdays.end(), date::weekday(d)) != weekdays.end()) {
      starts.push_back(d + time);
    }
  }
  return starts;
}

// The `nth` weekday of each month from `first` for `months` months, at `time`.
std::vector<local_seconds> monthly_on(date::year_month first, int months,
                                      date::weekday_indexed nth, std::chrono::minutes time) {
  std::vector<local_seconds> starts;
  for (int i = 0; i < months; ++i) {
    starts.push_back(local_days(date::year_month_weekday((first + date::months(i)) / nth)) + time);
  }
  return starts;
}

// Read on Monday March 2, 2026 at 12:00 with one day back and 45 ahead: the window reaches past
// both the American (March 8) and the European (March 29) change to summer time.
constexpr int kBack = 1;
constexpr int kAhead = 45;
const local_seconds kNow = day(2026, 3, 2) + 12h;

SeriesSpec& add_series(SeriesCase& to, std::int64_t id, std::string subject, std::string rrule,
                       local_seconds first, std::vector<local_seconds> pattern) {
  SeriesSpec& spec = to.series.emplace_back();
  spec.id = id;
  spec.subject = std::move(subject);
  spec.rrule = std::move(rrule);
  spec.first = first;
  spec.pattern = std::move(pattern);
  return spec;
}

std::vector<SeriesCase> series_cases(const std::string& machine_zone) {
  SeriesCase floating_until{"UNTIL without Z is the series' wall time", {}};
  add_series(floating_until, 1, "Until the tenth", "FREQ=DAILY;UNTIL=20260310T090000",
             day(2026, 2, 27) + 9h, days_between(day(2026, 2, 27), day(2026, 3, 10), 9h));

  SeriesCase second_tuesday{"the second Tuesday as Outlook writes it", {}};
  add_series(second_tuesday, 2, "Second Tuesday", "FREQ=MONTHLY;BYDAY=2TU;BYSETPOS=2",
             day(2026, 1, 13) + 10h, monthly_on(date::year(2026) / 1, 5, date::Tuesday[2], 10h))
      .tzid = machine_zone;

  SeriesCase moved{"an occurrence moved to another day replaces its original only", {}};
  SeriesSpec& team = add_series(
      moved, 3, "Team sync", "FREQ=WEEKLY;BYDAY=TU,WE", day(2026, 2, 3) + 9h,
      days_between(day(2026, 2, 3), day(2026, 4, 30), 9h, {date::Tuesday, date::Wednesday}));
  team.tzid = machine_zone;
  team.moved = {{day(2026, 3, 10) + 9h, day(2026, 3, 11) + 14h}};
  // Another series of the same title loses nothing on the day the occurrence moved to.
  add_series(moved, 4, "Team sync", "FREQ=DAILY", day(2026, 2, 20) + 16h,
             days_between(day(2026, 2, 20), day(2026, 4, 30), 16h))
      .tzid = machine_zone;

  SeriesCase deleted{"deleted occurrences (EXDATE) are not produced", {}};
  SeriesSpec& early = add_series(deleted, 5, "Early", "FREQ=DAILY", day(2026, 2, 20) + 8h,
                                 days_between(day(2026, 2, 20), day(2026, 4, 30), 8h));
  early.tzid = machine_zone;
  early.deleted = {day(2026, 3, 9) + 8h, day(2026, 3, 30) + 8h};
  SeriesSpec& all_day =
      add_series(deleted, 6, "All day", "FREQ=WEEKLY;BYDAY=MO", local_seconds(day(2026, 2, 2)),
                 days_between(day(2026, 2, 2), day(2026, 4, 30), 0min, {date::Monday}));
  all_day.all_day = true;
  all_day.deleted = {local_seconds(day(2026, 3, 16))};

  // London keeps winter time until March 29: 15:00 there is 10:00 in Chicago from March 8.
  SeriesCase foreign{"a series in another zone keeps that zone's wall time", {}};
  SeriesSpec& london = add_series(foreign, 7, "London call", "FREQ=DAILY;UNTIL=20260405T150000",
                                  day(2026, 2, 16) + 15h,
                                  days_between(day(2026, 2, 16), day(2026, 4, 5), 15h));
  london.tzid = "GMT Standard Time";
  london.zone = "Europe/London";
  london.deleted = {day(2026, 3, 20) + 15h};
  london.moved = {{day(2026, 3, 25) + 15h, day(2026, 3, 26) + 11h}};
  return {floating_until, second_tuesday, moved, deleted, foreign};
}

// Reads the cases' series from the simulated Mac in a machine zone, and works out what the read
// must give: each occurrence by the id of its original start's local date, at its local start.
class RecurringSeriesRead {
 public:
  explicit RecurringSeriesRead(const std::string& machine_zone)
      : machine_(*date::locate_zone(machine_zone)) {}

  std::map<std::string, std::string> read(const SeriesCase& series_case) {
    json events = json::array();
    for (const SeriesSpec& spec : series_case.series) {
      for (json& record : records(spec)) events.push_back(std::move(record));
    }
    mac_.edit_state([&](json& state) {
      state["current_date"] = date::format("%FT%T", kNow);
      state["classic_outlook"]["calendars"] = {{{"id", 7}, {"name", "Work"}, {"events", events}}};
    });
    const OutlookWindowRead read =
        collect_outlook_events(mac_.outlook, {7, kBack, kAhead, true},
                               [](const std::string&) {}, machine_.to_sys(kNow));
    EXPECT_THAT(read.unreadable_series, IsEmpty());
    std::map<std::string, std::string> starts;
    for (const auto& [id, event] : read.events) {
      starts[id] = date::format("%F %R", parse_outlook_dt(text_or_empty(event.start_time)));
    }
    return starts;
  }

  std::map<std::string, std::string> expected(const SeriesCase& series_case) const {
    const local_seconds from = kNow - date::days(kBack);
    const local_seconds to = kNow + date::days(kAhead);
    std::map<std::string, std::string> starts;
    for (const SeriesSpec& spec : series_case.series) {
      for (const local_seconds original : spec.pattern) {
        if (std::find(spec.deleted.begin(), spec.deleted.end(), original) != spec.deleted.end()) {
          continue;
        }
        const local_seconds local_original = on_machine(spec, original);
        local_seconds start = original;
        for (const Move& move : spec.moved) {
          if (move.original == original) start = move.start;
        }
        // Copied where it lies now, when that overlaps the window.
        if (on_machine(spec, start) >= to || on_machine(spec, start + length(spec)) <= from) continue;
        starts[std::to_string(spec.id) + "_occ_" +
               date::format("%Y%m%d", date::floor<date::days>(local_original))] =
            date::format("%F %R", on_machine(spec, start));
      }
    }
    return starts;
  }

 private:
  local_seconds on_machine(const SeriesSpec& spec, local_seconds wall_time) const {
    if (!spec.zone) return wall_time;
    return date::zoned_seconds(&machine_, date::zoned_seconds(*spec.zone, wall_time))
        .get_local_time();
  }

  std::string machine_text(const SeriesSpec& spec, local_seconds wall_time) const {
    return date::format("%FT%T", on_machine(spec, wall_time));
  }

  static std::chrono::minutes length(const SeriesSpec& spec) {
    return spec.all_day ? std::chrono::minutes(date::days(1)) : 30min;
  }

  // The master and its changed occurrences in macsim's form: times as the Mac shows them.
  std::vector<json> records(const SeriesSpec& spec) const {
    const auto length = RecurringSeriesRead::length(spec);
    json master = {{"id", spec.id},
                   {"subject", spec.subject},
                   {"start", machine_text(spec, spec.first)},
                   {"end", machine_text(spec, spec.first + length)},
                   {"uid", "series-" + std::to_string(spec.id)},
                   {"is_recurring", true},
                   {"all_day", spec.all_day},
                   {"rrule", spec.rrule},
                   {"exdates", json::array()}};
    if (spec.tzid) master["timezone"] = *spec.tzid;
    if (spec.zone) master["zone"] = *spec.zone;
    for (const local_seconds deleted : spec.deleted) {
      master["exdates"].push_back(machine_text(spec, deleted));
    }
    std::vector<json> records{master};
    for (const Move& move : spec.moved) {
      json changed = master;
      changed.erase("rrule");
      changed.erase("exdates");
      changed["id"] = spec.id * 100 + static_cast<std::int64_t>(records.size());
      changed["is_recurring"] = false;
      changed["is_occurrence"] = true;
      changed["start"] = machine_text(spec, move.start);
      changed["end"] = machine_text(spec, move.start + length);
      changed["recurrence_id"] = machine_text(spec, move.original);
      records.push_back(std::move(changed));
    }
    return records;
  }

  const date::time_zone& machine_;
  test::SimulatedOutlook mac_{{"--client", "legacy"}};
};

TEST(RecurringSeriesThroughTheReader, OccurrencesAreThoseOfRfc5545InTheSeriesZone) {
  for (const char* machine_zone : {"Europe/Berlin", "America/Chicago"}) {
    const test::ScopedEnvironmentVariable zone("TZ", machine_zone);
    RecurringSeriesRead reader(machine_zone);
    for (const SeriesCase& series_case : series_cases(machine_zone)) {
      EXPECT_EQ(reader.read(series_case), reader.expected(series_case))
          << series_case.name << ", seen from " << machine_zone;
    }
  }
}

}  // namespace
}  // namespace tavrin
