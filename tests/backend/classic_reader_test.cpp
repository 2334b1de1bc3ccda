// The classic reader through the simulated Mac's Outlook: what a read costs in Apple events as the
// calendar grows, which rows a read fetches after changes, a calendar that changes under a read,
// the full reads of the safe rule, and what is kept after a failed read.
#include "classic_reader.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "classic_scripts.h"
#include "support/simulated_outlook.h"
#include "support/temp_dir.h"
#include "sync_db.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::int64_t kCalendar = 1;
const LocalTime kWindowStart = LocalTime(date::local_days(date::year(2026) / 2 / 1));
const LocalTime kWindowEnd = LocalTime(date::local_days(date::year(2026) / 2 / 28));

// Event `id` on a day of February at 09:00, last modified at `modified`.
json event(int id, const std::string& modified = "2026-01-10T08:00:00") {
  char start[32];
  std::snprintf(start, sizeof start, "2026-02-%02dT09:00:00", 1 + id % 27);
  std::string end = start;
  end.replace(11, 2, "10");
  return {{"id", id},          {"subject", "Event " + std::to_string(id)},
          {"start", start},    {"end", end},
          {"modified", modified}, {"uid", "uid-" + std::to_string(id)}};
}

// Events 1 to `count`, event 1 a weekly series begun in 2020 (a master outside the window).
std::vector<json> numbered(int count) {
  std::vector<json> events;
  for (int id = 1; id <= count; ++id) events.push_back(event(id));
  events[0]["start"] = "2020-01-06T09:00:00";
  events[0]["end"] = "2020-01-06T10:00:00";
  events[0]["is_recurring"] = true;
  events[0]["rrule"] = "FREQ=WEEKLY;BYDAY=MO";
  return events;
}

bool is_run_of(const ProcessRequest& request, const std::string& script) {
  return request.arguments.size() > 1 && request.arguments[1] == script;
}

// Forwards to the simulated Mac; `after_inventory`, while set, changes Outlook's calendar right
// after each inventory is answered, before the rows are asked for.
class ChangingCalendarRunner final : public ProcessRunner {
 public:
  explicit ChangingCalendarRunner(ProcessRunner& mac) : mac_(mac) {}
  ProcessResult run(const ProcessRequest& request) override {
    ProcessResult result = mac_.run(request);
    if (after_inventory && is_run_of(request, classic_scripts::window_inventory())) after_inventory();
    return result;
  }
  std::function<void()> after_inventory;

 private:
  ProcessRunner& mac_;
};

class ClassicReaderTest : public ::testing::Test {
 protected:
  ClassicReaderTest() { set_events(numbered(30)); }

  void set_events(const std::vector<json>& events) {
    mac_.edit_state([&](json& state) {
      state["current_date"] = "2026-01-31T15:30:00";
      state["classic_outlook"]["calendars"] = {{{"id", kCalendar}, {"name", "Work"}, {"events", events}}};
    });
  }
  void edit_events(const std::function<void(json&)>& change) {
    mac_.edit_state([&](json& state) { change(state["classic_outlook"]["calendars"][0]["events"]); });
  }

  static ClassicReader::Read read(ClassicReader& reader) {
    return reader.read(kCalendar, kWindowStart, kWindowEnd, true);
  }
  // What a reader that keeps nothing reads now.
  ClassicReader::Read full_read() {
    ClassicReader fresh(mac_.runner, nullptr);
    return read(fresh);
  }
  static void expect_same(const ClassicReader::Read& read, const ClassicReader::Read& expected) {
    EXPECT_EQ(read.events, expected.events);
    EXPECT_EQ(read.series, expected.series);
  }

  // The scripts sent since the request numbered `first`, by their arguments after the script.
  std::vector<std::vector<std::string>> runs_since(std::size_t first, const std::string& script) const {
    std::vector<std::vector<std::string>> runs;
    for (std::size_t i = first; i < mac_.runner.requests.size(); ++i) {
      const ProcessRequest& request = mac_.runner.requests[i];
      if (is_run_of(request, script)) runs.emplace_back(request.arguments.begin() + 2, request.arguments.end());
    }
    return runs;
  }

  std::vector<std::string> kept_ids() {
    std::vector<std::string> ids;
    for (const StoredOutlookRow& row : db_.outlook_rows(kCalendar)) ids.push_back(row.outlook_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  test::SimulatedOutlook mac_{{"--client", "legacy"}};
  test::TempDir folder_;
  SyncDB db_{folder_ / "sync_state.db"};
  std::chrono::system_clock::time_point now_{};
  ClassicReader::Clock clock_ = [this] { return now_; };
  ChangingCalendarRunner runner_{mac_.runner};
  ClassicReader reader_{runner_, &db_, clock_};
};

TEST_F(ClassicReaderTest, UnchangedRereadSendsOneInventoryWhateverTheCalendarSize) {
  std::vector<std::int64_t> apple_events;
  for (const int size : {50, 500}) {
    SCOPED_TRACE(size);
    set_events(numbered(size));
    ClassicReader reader(mac_.runner, &db_, clock_);
    const ClassicReader::Read first = read(reader);
    EXPECT_EQ(first.series.size(), 1u);

    const std::size_t requests_before = mac_.runner.requests.size();
    const std::int64_t apple_events_before = mac_.home.apple_events_sent();
    expect_same(read(reader), first);
    EXPECT_EQ(mac_.runner.requests.size() - requests_before, 1u);
    EXPECT_EQ(runs_since(requests_before, classic_scripts::window_inventory()).size(), 1u);
    apple_events.push_back(mac_.home.apple_events_sent() - apple_events_before);
  }
  EXPECT_EQ(apple_events[0], apple_events[1]);
}

TEST_F(ClassicReaderTest, OnlyChangedAndNewRowsAreFetchedAndTheReadEqualsAFullRead) {
  read(reader_);
  edit_events([](json& events) {
    events[4]["subject"] = "Event 5, moved to the afternoon";
    events[4]["start"] = "2026-02-06T15:00:00";
    events[4]["end"] = "2026-02-06T16:00:00";
    events[4]["modified"] = "2026-01-31T15:00:00";
    events.erase(events.begin() + 7);  // event 8
    events.push_back(event(31, "2026-01-31T15:01:00"));
  });
  const std::size_t requests_before = mac_.runner.requests.size();
  const ClassicReader::Read partial = read(reader_);
  // Event 5 keeps index 5; event 31 is the 30th after event 8 went.
  EXPECT_THAT(runs_since(requests_before, classic_scripts::event_rows()),
              ElementsAre(ElementsAre("1", "5", "5", "30", "30")));
  expect_same(partial, full_read());
  EXPECT_EQ(partial.events.size(), 30u);
  const std::vector<std::string> kept = kept_ids();
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "8"), 0) << "a vanished event's row stays";
}

TEST_F(ClassicReaderTest, CalendarChangingBetweenInventoryAndRowsIsReadAgain) {
  read(reader_);
  edit_events([](json& events) { events[4]["modified"] = "2026-01-31T15:00:00"; });
  // Inserted before event 5 once its index has been taken from the inventory: the rows script then
  // answers event 4's row at that index.
  runner_.after_inventory = [this] {
    runner_.after_inventory = nullptr;
    edit_events([](json& events) { events.insert(events.begin(), event(99)); });
  };
  const std::size_t requests_before = mac_.runner.requests.size();
  const ClassicReader::Read read_again = read(reader_);
  EXPECT_EQ(runs_since(requests_before, classic_scripts::window_inventory()).size(), 2u);
  for (const OutlookEvent& record : read_again.events) {
    EXPECT_EQ(record.subject, "Event " + record.id_text()) << "another event's row";
  }
  expect_same(read_again, full_read());

  // A calendar that changes under every attempt fails the read, and keeps what was kept.
  const std::vector<StoredOutlookRow> kept = db_.outlook_rows(kCalendar);
  int serial = 100;
  edit_events([](json& events) { events[4]["modified"] = "2026-01-31T15:10:00"; });
  runner_.after_inventory = [&] {
    edit_events([&](json& events) { events.insert(events.begin(), event(++serial)); });
  };
  try {
    read(reader_);
    FAIL() << "a read of a calendar that never held still succeeded";
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(),
                 "Outlook's calendar kept changing while it was read. Try again in a moment.");
  }
  EXPECT_EQ(serial, 103) << "three attempts";
  EXPECT_EQ(db_.outlook_rows(kCalendar), kept);
}

// An edit Outlook makes without a new modification date (an attendee's reply, a changed
// occurrence edited without its master) shows at the next full read.
TEST_F(ClassicReaderTest, EveryRowIsFetchedOnAFirstReadAndOnceTheLastFullReadIsADayOld) {
  read(reader_);
  const auto edit_quietly = [this](const std::string& subject) {
    edit_events([&](json& events) { events[2]["subject"] = subject; });
  };
  const auto subject_of_3 = [](const ClassicReader::Read& read) {
    for (const OutlookEvent& record : read.events) {
      if (record.id_text() == "3") return text_or_empty(record.subject);
    }
    return std::string();
  };
  edit_quietly("Reply received");
  now_ += 23h + 59min;
  EXPECT_EQ(subject_of_3(read(reader_)), "Event 3") << "the date is the only change signal";
  now_ += 1min;
  std::size_t requests_before = mac_.runner.requests.size();
  EXPECT_EQ(subject_of_3(read(reader_)), "Reply received");
  EXPECT_EQ(runs_since(requests_before, classic_scripts::event_rows()).size(), 1u);

  edit_quietly("Another reply");
  ClassicReader after_restart(mac_.runner, &db_, clock_);
  EXPECT_EQ(subject_of_3(read(after_restart)), "Another reply");
}

TEST_F(ClassicReaderTest, FailedRowsRunFailsTheReadWithItsTextAndKeepsNothing) {
  mac_.edit_state([](json& state) { state["automation_denied"] = false; });
  runner_.after_inventory = [this] {
    mac_.edit_state([](json& state) { state["automation_denied"] = true; });
  };
  try {
    read(reader_);
    FAIL() << "the failing rows runs were not reported";
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(),
                 "AppleScript error: execution error: Not authorized to send Apple events to "
                 "Microsoft Outlook. (-1743)");
  }
  EXPECT_THAT(db_.outlook_rows(kCalendar), IsEmpty());
}

TEST_F(ClassicReaderTest, UnreadableICalendarTextLeavesOnlyItsEventWithoutFacts) {
  edit_events([](json& events) { events[5]["icalendar_readable"] = false; });
  for (const OutlookEvent& record : read(reader_).events) {
    if (record.id_text() == "6") {
      EXPECT_EQ(record.ical_uid, Nullable<std::string>(std::in_place)) << "no facts";
    } else {
      EXPECT_EQ(record.ical_uid, Nullable<std::string>("uid-" + record.id_text()));
    }
  }
}

}  // namespace
}  // namespace tavrin
