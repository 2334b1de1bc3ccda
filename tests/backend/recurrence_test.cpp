// Recurring series expansion: the occurrences a rule gives inside a window (expected dates worked
// out by hand from RFC 5545), the window edges, concrete occurrences replacing their generated
// twins, and series whose rule cannot be read.
#include "recurrence.h"

#include <sstream>
#include <string>
#include <vector>

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/app_error.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// locate_zone returns a pointer into the library's zone database, so handing out a reference
// copies nothing. It throws if the machine has no entry for the zone.
const date::time_zone& new_york() { return *date::locate_zone("America/New_York"); }

// Reads New York wall time without attaching a zone. The seconds may carry a fraction: the ".250"
// case below works only because LocalTime is finer than a second and the parser keeps what follows
// the point.
LocalTime local(const std::string& text) {
  std::istringstream in(text);
  LocalTime time;
  in >> date::parse("%Y-%m-%d %H:%M:%S", time);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. After unreadable text the caller therefore carries on with a time that was not parsed,
  // and the message names the text to blame.
  EXPECT_FALSE(in.fail()) << text;
  return time;
}

// Takes "now" as wall time, turns it into an instant for window_around, and passes the zone along
// so that the days can be counted in wall time. to_sys throws for a wall time that occurs twice or
// not at all, so "now" must stay out of the hours in which the clocks change.
SyncWindow window_at(const std::string& now, int days_back, int days_ahead) {
  return window_around(new_york().to_sys(local(now)), new_york(), days_back, days_ahead);
}

// Builds a master whose dates are taken exactly as given, readable or not. The fixed id 4711 and
// the subject "Standup" come back in the expected occurrence ids, log lines and error texts, so
// changing them here breaks those tests.
OutlookEvent series(const std::string& rrule, const std::string& start, const std::string& end) {
  OutlookEvent master;
  // The id can hold a number or a text. Masters get a number here, while generated occurrences
  // carry a text such as "4711_occ_20260105".
  master.id = std::int64_t{4711};
  master.subject = "Standup";
  master.start_time = start;
  master.end_time = end;
  // The rule is an optional inside an optional: the outer one says that the field is present, the
  // inner one whether it holds a rule. emplace fills both.
  master.rrule.emplace(rrule);
  master.is_recurring = true;
  master.is_occurrence = false;
  return master;
}

// Derives an end 30 minutes after the start, in wall time: "2026-01-05 09:00:00" ends at
// "2026-01-05 09:30:00". The start has to be readable, because parse_outlook_dt throws otherwise;
// tests with broken dates use the overload with three arguments.
OutlookEvent series(const std::string& rrule, const std::string& start) {
  return series(
      rrule, start,
      date::format("%Y-%m-%d %H:%M:%S", parse_outlook_dt(start) + std::chrono::minutes{30}));
}

// For reads in which each series is expected to be readable. A rule that is refused fails here, so
// it cannot pass for one that merely has no occurrences in the window, which some cases expect.
OutlookEventMap expanded(const std::vector<OutlookEvent>& records, const SyncWindow& window,
                         const LogFunction& log = {}) {
  ExpandedRead read = expand_recurring_series(records, window, log);
  EXPECT_THAT(read.unreadable_series, IsEmpty());
  // A member of a local is not moved by a plain return, so without std::move the whole map would
  // be copied. It has to come after the check above, which still uses the same object.
  return std::move(read.events);
}

// Keeps the map's own order, so comparing with a list also checks the order of the occurrences.
// Going through parse_outlook_dt makes the result independent of the form in which a date is
// written; seconds are dropped.
std::vector<std::string> starts_of(const OutlookEventMap& events) {
  std::vector<std::string> starts;
  for (const auto& [id, event] : events) {
    starts.push_back(
        date::format("%Y-%m-%d %H:%M", parse_outlook_dt(event.start_time.value_or(""))));
  }
  return starts;
}

// The ids come in the map's order, which is not sorted by id: one test below expects
// 100_occ_20260107 ahead of 100_occ_20260106.
std::vector<std::string> ids_of(const OutlookEventMap& events) {
  std::vector<std::string> ids;
  for (const auto& entry : events) ids.push_back(entry.first);
  return ids;
}

// One rule, the moment it is looked at, and the starts expected in order. The first case shows how
// the parts combine: from Monday the 5th, INTERVAL=2 reaches the 5th, 7th, 9th, 11th, 13th, 15th
// and 17th, and BYDAY then keeps only the first three. The 19th is a Monday too, but its 09:00
// comes an hour after the window closes.
struct RuleCase {
  const char* name;
  // COUNT includes occurrences that are already over. With INTERVAL=3 and COUNT=6 from December 30
  // the series is December 30 and January 2, 5, 8, 11 and 14; at 10:00 on January 5 the first
  // three are past, so three remain and none is added to make up for them.
  const char* rrule;
  // Besides the time of day this fixes the phase of INTERVAL. Every other week from January 8
  // leads to March 5 and 19, although the window opens on February 23; counting weeks from the
  // window's start could pick the wrong fortnight.
  const char* first_start;
  // Wall time in New York, like first_start. The occurrences last 30 minutes, so one that began
  // less than that before the window opens still overlaps it.
  const char* now;
  int days_back;
  int days_ahead;
  std::vector<std::string> expected;
};

// Every case runs in New York. The window is [now − back, now + ahead]; occurrences up to one
// day after its end count.
// clang-format off
const RuleCase RULE_CASES[] = {
    {"daily every other day on MO, WE and FR", "FREQ=DAILY;INTERVAL=2;BYDAY=MO,WE,FR",
     "2026-01-05 09:00:00", "2026-01-05 08:00:00", 0, 14,
     {"2026-01-05 09:00", "2026-01-07 09:00", "2026-01-09 09:00"}},
    {"weekly every other week keeps the series' fortnight", "FREQ=WEEKLY;INTERVAL=2",
     "2026-01-08 10:00:00", "2026-03-02 12:00:00", 7, 21, {"2026-03-05 10:00", "2026-03-19 10:00"}},
    {"monthly on the 31st from January skips the short months", "FREQ=MONTHLY",
     "2026-01-31 09:00:00", "2026-01-20 12:00:00", 0, 100, {"2026-01-31 09:00", "2026-03-31 09:00"}},
    {"monthly on the 31st in a window opening in February", "FREQ=MONTHLY", "2026-01-31 09:00:00",
     "2026-02-01 12:00:00", 0, 60, {"2026-03-31 09:00"}},
    {"monthly on the second Tuesday", "FREQ=MONTHLY;BYDAY=2TU", "2026-01-13 09:00:00",
     "2026-01-20 12:00:00", 0, 90, {"2026-02-10 09:00", "2026-03-10 09:00", "2026-04-14 09:00"}},
    {"monthly on the second Tuesday as Outlook writes it", "FREQ=MONTHLY;BYDAY=2TU;BYSETPOS=2",
     "2026-01-13 09:00:00", "2026-01-20 12:00:00", 0, 90,
     {"2026-02-10 09:00", "2026-03-10 09:00", "2026-04-14 09:00"}},
    {"monthly on the last Friday", "FREQ=MONTHLY;BYDAY=FR;BYSETPOS=-1", "2026-01-30 09:00:00",
     "2026-02-01 12:00:00", 0, 90, {"2026-02-27 09:00", "2026-03-27 09:00", "2026-04-24 09:00"}},
    {"monthly on the last Friday as Outlook writes it", "FREQ=MONTHLY;BYDAY=-1FR;BYSETPOS=-1",
     "2026-01-30 09:00:00", "2026-02-01 12:00:00", 0, 90,
     {"2026-02-27 09:00", "2026-03-27 09:00", "2026-04-24 09:00"}},
    {"yearly on the second Tuesday of March as Outlook writes it",
     "FREQ=YEARLY;BYMONTH=3;BYDAY=2TU;BYSETPOS=2", "2025-03-11 09:00:00", "2026-01-20 12:00:00",
     0, 420, {"2026-03-10 09:00", "2027-03-09 09:00"}},
    {"monthly on the first and last weekday", "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=1,-1",
     "2026-01-01 09:00:00", "2026-01-20 12:00:00", 0, 40,
     {"2026-01-30 09:00", "2026-02-02 09:00", "2026-02-27 09:00"}},
    {"monthly every other month keeps the series' months", "FREQ=MONTHLY;INTERVAL=2",
     "2025-11-15 09:00:00", "2026-02-01 12:00:00", 0, 120,
     {"2026-03-15 09:00", "2026-05-15 09:00"}},
    {"yearly", "FREQ=YEARLY",
     "2019-03-10 09:00:00", "2026-03-01 12:00:00", 0, 30, {"2026-03-10 09:00"}},
    {"yearly on a leap day skips common years", "FREQ=YEARLY", "2020-02-29 09:00:00",
     "2027-01-01 12:00:00", 0, 500, {"2028-02-29 09:00"}},
    {"COUNT used up before the window", "FREQ=DAILY;COUNT=3", "2025-12-01 09:00:00",
     "2026-01-05 10:00:00", 7, 30, {}},
    {"every third day, COUNT counted from the series start", "FREQ=DAILY;INTERVAL=3;COUNT=6",
     "2025-12-30 09:00:00", "2026-01-05 10:00:00", 0, 30,
     {"2026-01-08 09:00", "2026-01-11 09:00", "2026-01-14 09:00"}},
    {"COUNT counted from the series start", "FREQ=WEEKLY;COUNT=5", "2025-12-15 09:00:00",
     "2026-01-01 12:00:00", 0, 30, {"2026-01-05 09:00", "2026-01-12 09:00"}},
    {"UNTIL as a date includes that day", "FREQ=DAILY;UNTIL=20260108", "2026-01-01 21:00:00",
     "2026-01-06 08:00:00", 0, 30, {"2026-01-06 21:00", "2026-01-07 21:00", "2026-01-08 21:00"}},
    // Without "Z" UNTIL is the series' wall time: 09:00 on the 8th is still in.
    {"UNTIL as a wall time includes that moment", "FREQ=DAILY;UNTIL=20260108T090000",
     "2026-01-05 09:00:00", "2026-01-05 08:00:00", 0, 30,
     {"2026-01-05 09:00", "2026-01-06 09:00", "2026-01-07 09:00", "2026-01-08 09:00"}},
    // 01:30Z on January 10 is 20:30 on January 9 in New York.
    {"UNTIL in UTC falls on the evening before in New York", "FREQ=DAILY;UNTIL=20260110T013000Z",
     "2026-01-01 21:00:00", "2026-01-06 08:00:00", 0, 30,
     {"2026-01-06 21:00", "2026-01-07 21:00", "2026-01-08 21:00"}},
    {"a series starting inside the window", "FREQ=WEEKLY;BYDAY=MO,TH", "2026-01-08 09:00:00",
     "2026-01-05 08:00:00", 0, 10, {"2026-01-08 09:00", "2026-01-12 09:00"}},
    {"wall time kept across the spring change", "FREQ=DAILY", "2026-03-07 09:00:00",
     "2026-03-07 08:00:00", 0, 2, {"2026-03-07 09:00", "2026-03-08 09:00"}},
    // 06:00Z on November 8 is 01:00 EST; with the summer offset of the start it would be 02:00.
    {"start on the day summer time ends, UTC UNTIL read with its own day's offset",
     "FREQ=WEEKLY;UNTIL=20261108T060000Z", "2026-11-01 01:30:00", "2026-10-30 12:00:00", 0, 30,
     {"2026-11-01 01:30"}},
    {"WKST=MO decides which weeks hold the days",
     "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=MO",
     "1997-08-05 09:00:00", "1997-08-01 12:00:00", 0, 60,
     {"1997-08-05 09:00", "1997-08-10 09:00", "1997-08-19 09:00", "1997-08-24 09:00"}},
    {"WKST=SU decides which weeks hold the days",
     "FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU",
     "1997-08-05 09:00:00", "1997-08-01 12:00:00", 0, 60,
     {"1997-08-05 09:00", "1997-08-17 09:00", "1997-08-19 09:00", "1997-08-31 09:00"}},
};
// clang-format on

TEST(Recurrence, RulesGiveTheirOccurrencesInsideTheWindow) {
  // The last two cases differ only in WKST. With MO the week of Tuesday, August 5 runs from the
  // 4th to the 10th, so Sunday the 10th belongs to it and the next week used starts on the 18th.
  // With SU it runs from the 3rd to the 9th: its Sunday lies before the series start and does not
  // use up COUNT, the week of the 10th is skipped, and the 17th and 19th follow.
  for (const RuleCase& rule : RULE_CASES) {
    const OutlookEventMap events = expanded({series(rule.rrule, rule.first_start)},
                                            window_at(rule.now, rule.days_back, rule.days_ahead));
    // A non-fatal check with the case's name, so one wrong rule does not hide the results of those
    // after it.
    EXPECT_THAT(starts_of(events), ElementsAreArray(rule.expected)) << rule.name;
  }
}

// An occurrence belongs to the window when it overlaps it: from the window's start, to the minute
// and the fraction of a second, up to but not including its end.
TEST(Recurrence, OccurrencesOverlappingTheWindowToItsFractionOfASecond) {
  // The series stays the same in these cases, daily from 09:00 to 09:30, and only the window moves
  // over it. It opens at "now", as no days back are asked for.
  struct EdgeCase {
    const char* now;
    int days_ahead;
    std::vector<std::string> expected;
  } cases[] = {
      // Today's 09:00 ended before a window opening at 16:05; tomorrow's lies inside; the day
      // after's starts after the window's end.
      {"2026-01-05 16:05:00", 1, {"2026-01-06 09:00"}},
      {"2026-01-05 16:05:00", 2, {"2026-01-06 09:00", "2026-01-07 09:00"}},
      // One starting at the window's start is in; one starting at its end is not.
      {"2026-01-05 09:00:00", 1, {"2026-01-05 09:00"}},
      // The window keeps the fraction of a second of its moment: 09:00 began before it, but
      // runs into it, and the next day's 09:00 is then before the end.
      {"2026-01-05 09:00:00.250", 1, {"2026-01-05 09:00", "2026-01-06 09:00"}},
      // 09:00 to 09:30 ends exactly at the window's start.
      {"2026-01-05 09:30:00", 1, {"2026-01-06 09:00"}},
  };
  // Starts 218 days before the windows below, so the expansion has to get past a long run of
  // occurrences that must not appear in the result.
  const OutlookEvent daily = series("FREQ=DAILY", "2025-06-01 09:00:00");
  for (const EdgeCase& edge : cases) {
    EXPECT_THAT(
        starts_of(expanded({daily}, window_at(edge.now, 0, edge.days_ahead))),
        ElementsAreArray(edge.expected))
        << edge.now << " + " << edge.days_ahead;
  }

  // 400 days hold 400 occurrences, enough to reach the limit. The result must be cut to exactly
  // OCCURRENCE_LIMIT and still begin with January 5: the limit applies to occurrences in the
  // window, not to the 218 before it, and it is the late ones that are dropped.
  const OutlookEventMap year = expanded({daily}, window_at("2026-01-05 08:00:00", 0, 400));
  ASSERT_EQ(year.size(), OCCURRENCE_LIMIT);
  EXPECT_EQ(year.begin()->first, "4711_occ_20260105");

  // Days are counted in wall time, also across the spring change.
  const SyncWindow window = window_at("2026-03-09 15:30:00", 7, 30);
  // The clocks went forward on March 8, so going back seven times 24 hours from 15:30 on the 9th
  // would land at 14:30 on the 2nd. Counting calendar days keeps 15:30.
  EXPECT_EQ(window.start, local("2026-03-02 15:30:00"));
  EXPECT_EQ(window.end, local("2026-04-08 15:30:00"));
}

TEST(Recurrence, OccurrencesAreCopiesOfTheMasterWithTheirOwnIdAndDates) {
  // The dates use the long form with a narrow no-break space before AM, so this also covers
  // reading that form from a master. The meeting lasts 15 minutes, and the occurrences have to
  // keep that length.
  OutlookEvent master =
      series("FREQ=WEEKLY;BYDAY=MO", "Monday, December 29, 2025 at 9:00:00\u202fAM",
             "Monday, December 29, 2025 at 9:15:00\u202fAM");
  master.ical_uid.emplace("uid-1");
  // Set only so that the comparison with the whole event below can show that this field is carried
  // over unchanged.
  master.modified = "Friday, December 12, 2025 at 8:00:00 AM";
  std::vector<std::string> log;
  const OutlookEventMap events =
      expanded({master}, window_at("2026-01-01 12:00:00", 0, 11),
               [&log](const std::string& line) { log.push_back(line); });

  // Fatal, because the result of find is dereferenced further down and has to exist. December 29
  // is missing as it lies before the window; January 12 at 09:00 comes three hours before its end.
  ASSERT_THAT(ids_of(events), ElementsAre("4711_occ_20260105", "4711_occ_20260112"));
  // Starting from the master and changing only what may differ means that a change to another
  // compared field fails the test. is_occurrence therefore stays false on a generated occurrence,
  // as it is on the master.
  OutlookEvent expected = master;
  expected.id = std::string("4711_occ_20260105");
  expected.start_time = "Monday, January 05, 2026 at 09:00:00 AM";
  expected.end_time = "Monday, January 05, 2026 at 09:15:00 AM";
  // emplace without a value leaves the field present but holding no rule, which is not the same as
  // a field that is absent.
  expected.rrule.emplace();
  expected.is_recurring = false;
  EXPECT_EQ(*events.find("4711_occ_20260105"), expected);
  EXPECT_THAT(log, ElementsAre("Expanded recurring 'Standup' into 2 occurrence(s)"));
}

// Occurrence times are written as classic Outlook writes them, on its 12-hour clock.
TEST(Recurrence, OccurrenceTimesAroundMidnightAndNoonReadAsOutlookWritesThem) {
  // 00:30 must be written as 12:30 AM and 12:05:09 as 12:05:09 PM, the two hours where a plain
  // "minus 12" goes wrong. The window opens at 13:00 on the 4th, after that day's occurrence ended
  // at 12:05:09, so the 5th comes first.
  const OutlookEventMap events =
      expanded({series("FREQ=DAILY", "Saturday, January 3, 2026 at 12:30:00 AM",
                       "Saturday, January 3, 2026 at 12:05:09 PM")},
               window_at("2026-01-04 13:00:00", 0, 2));
  ASSERT_THAT(ids_of(events), ElementsAre("4711_occ_20260105", "4711_occ_20260106"));
  const OutlookEvent& monday = *events.find("4711_occ_20260105");
  EXPECT_EQ(monday.start_time, "Monday, January 05, 2026 at 12:30:00 AM");
  EXPECT_EQ(monday.end_time, "Monday, January 05, 2026 at 12:05:09 PM");
  EXPECT_EQ(events.find("4711_occ_20260106")->end_time, "Tuesday, January 06, 2026 at 12:05:09 PM");
}

// Builds an occurrence with a record of its own. Only the UID ties it to a series; recurrence_id
// is left for the caller to set, and the end equals the start, so it has no length.
OutlookEvent concrete(std::int64_t id, const std::string& subject, const std::string& uid,
                      const std::string& start) {
  OutlookEvent event;
  event.id = id;
  event.subject = subject;
  event.ical_uid.emplace(uid);
  event.start_time = start;
  event.end_time = start;
  event.is_recurring = false;
  event.is_occurrence = true;
  return event;
}

// A concrete occurrence replaces the generated one of its series (by UID) whose start it had in
// the pattern (RECURRENCE-ID), whatever its new date and title.
TEST(Recurrence, ConcreteOccurrencesReplaceTheirGeneratedTwins) {
  OutlookEvent standup = series("FREQ=DAILY", "2026-01-01 09:00:00");
  standup.id = std::int64_t{100};
  standup.ical_uid.emplace("uid-standup");
  OutlookEvent review = series("FREQ=DAILY", "2026-01-01 14:00:00");
  review.id = std::int64_t{300};
  review.subject = "Review";
  review.ical_uid.emplace("uid-review");
  // The 6th moved to 11:00 on the 7th: it takes the 6th's id, and the 7th's 09:00 stays.
  OutlookEvent moved = concrete(101, "Standup (moved)", "uid-standup", "2026-01-07 11:00:00");
  // Names the start the occurrence had in the pattern, not its present one. Matching by the
  // present date would replace the 7th instead and leave a stale 09:00 on the 6th.
  moved.recurrence_id.emplace("20260106T090000");
  // Without RECURRENCE-ID the occurrence's own date is the best guess.
  const OutlookEvent unmarked = concrete(102, "Standup", "uid-standup", "2026-01-05 10:00:00");
  // A changed occurrence of another series with the same title touches nothing of this one.
  OutlookEvent other_review = concrete(301, "Review", "uid-elsewhere", "2026-01-07 10:00:00");
  other_review.recurrence_id.emplace("20260107T100000");
  // Has a rule, but is_recurring is not set here and there is no start. It is to pass through as
  // one event with its rule cleared, and must be neither expanded nor reported as unreadable.
  OutlookEvent single;
  single.id = std::int64_t{400};
  single.subject = "Lunch";
  single.rrule.emplace("FREQ=DAILY");
  // Same id as the record before it: the later one wins, and the id appears once in the result.
  OutlookEvent single_again = single;
  single_again.subject = "Lunch (renamed)";

  std::vector<std::string> log;
  const OutlookEventMap events =
      expanded({standup, moved, unmarked, review, other_review, single, single_again},
               window_at("2026-01-05 08:00:00", 0, 3),
               [&log](const std::string& line) { log.push_back(line); });

  // The window holds the 5th, 6th and 7th for both series. Standup has only the 7th left to
  // generate; the two concrete records follow in input order under the ids of the days they
  // replace, not as 101 and 102. The occurrence from elsewhere matches no master in the read and
  // keeps its own id, 301.
  EXPECT_THAT(ids_of(events),
              ElementsAre("100_occ_20260107", "100_occ_20260106", "100_occ_20260105",
                          "300_occ_20260105", "300_occ_20260106", "300_occ_20260107", "301",
                          "400"));
  EXPECT_EQ(events.find("100_occ_20260106")->subject, "Standup (moved)");
  EXPECT_EQ(events.find("100_occ_20260106")->start_time, "2026-01-07 11:00:00");
  EXPECT_EQ(events.find("100_occ_20260107")->start_time,
            "Wednesday, January 07, 2026 at 09:00:00 AM");
  EXPECT_EQ(events.find("100_occ_20260105")->start_time, "2026-01-05 10:00:00");
  EXPECT_EQ(events.find("400")->subject, "Lunch (renamed)");
  // Two checks for the two layers: the field must be present, and it must hold no rule. The first
  // is fatal because the second dereferences it.
  ASSERT_TRUE(events.find("400")->rrule.has_value());
  EXPECT_FALSE(events.find("400")->rrule->has_value());
  // The count covers only the occurrences that were generated, so Standup reports 1 although three
  // of its days are in the result.
  EXPECT_THAT(log, ElementsAre("Expanded recurring 'Standup' into 1 occurrence(s)",
                               "Expanded recurring 'Review' into 3 occurrence(s)"));
}

// Such a series contributes nothing, not even its changed occurrences, and is reported with its
// rule; the other records of the read pass.
TEST(Recurrence, UnreadableSeriesAreReportedWithTheirRuleAndCopyNothing) {
  // The problem is the text expected in brackets at the end of the message. Where a case has two
  // faults it also fixes the order of the checks: COUNT=oops together with an unreadable start
  // must be reported as the date's problem.
  struct Unreadable {
    const char* rrule;
    const char* start;
    const char* problem;
  } cases[] = {
      {"FREQ=WEEKLY;INTERVAL=0", "2026-01-05 09:00:00", "its INTERVAL must be 1 or more"},
      {"FREQ=WEEKLY;INTERVAL=-2", "2026-01-05 09:00:00", "its INTERVAL must be 1 or more"},
      {"FREQ=HOURLY", "2026-01-05 09:00:00", "FREQ=HOURLY is not supported"},
      {"INTERVAL=2", "2026-01-05 09:00:00", "it has no FREQ"},
      {"FREQ=WEEKLY;BYDAY=XX", "2026-01-05 09:00:00", "its parts do not form a valid rule"},
      {"FREQ=MONTHLY;BYDAY=1TU;BYSETPOS=2", "2026-01-05 09:00:00",
       "its parts do not form a valid rule"},
      {"FREQ=DAILY;UNTIL=2026-13", "2026-01-05 09:00:00",
       "its UNTIL is neither a date nor a date-time"},
      {"FREQ=DAILY;COUNT=oops", "next Tuesday at nine", "its start or end date cannot be read"},
      {"FREQ=DAILY;COUNT=abc", "2026-01-05 09:00:00", "its COUNT is not a whole number"},
      {"FREQ=DAILY;COUNT=", "2026-01-05 09:00:00", "its COUNT is not a whole number"},
      {"FREQ=YEARLY;COUNT= 3", "2026-01-05 09:00:00", "its COUNT is not a whole number"},
      {"FREQ=WEEKLY;INTERVAL=1.5", "2026-01-05 09:00:00", "its INTERVAL is not a whole number"},
      {"FREQ=MONTHLY;BYDAY=FR;BYSETPOS=last", "2026-01-05 09:00:00",
       "its BYSETPOS is not a whole number"},
      {"FREQ=MONTHLY;BYDAY=FR;BYSETPOS=1,,2", "2026-01-05 09:00:00",
       "its BYSETPOS is not a whole number"},
  };
  // Shares the UID of the broken master and comes before it in the input, so leaving it out cannot
  // depend on having seen the master first. Lunch has another UID and has to come through.
  OutlookEvent changed = concrete(4712, "Standup (later)", "uid-broken", "2026-01-06 10:00:00");
  changed.recurrence_id.emplace("20260106T090000");
  const OutlookEvent lunch = concrete(99, "Lunch", "uid-lunch", "2026-01-06 12:00:00");
  for (const Unreadable& rule : cases) {
    // The start is also passed as the end, which avoids the overload that computes one: that would
    // throw on "next Tuesday at nine" before the expansion is reached.
    OutlookEvent master = series(rule.rrule, rule.start, rule.start);
    master.ical_uid.emplace("uid-broken");
    std::vector<std::string> log;
    // Called directly because expanded() expects that no series is unreadable.
    const ExpandedRead read =
        expand_recurring_series({changed, master, lunch}, window_at("2026-01-05 08:00:00", 0, 30),
                                [&log](const std::string& line) { log.push_back(line); });
    EXPECT_THAT(ids_of(read.events), ElementsAre("99")) << rule.rrule;
    ASSERT_EQ(read.unreadable_series.size(), 1u) << rule.rrule;
    // The id is reported as text, although the master holds it as a number.
    EXPECT_EQ(read.unreadable_series[0].master_id, "4711");
    EXPECT_EQ(read.unreadable_series[0].subject, "Standup");
    // The rule is quoted as it was written, for example "The recurrence rule of 'Standup' cannot
    // be read: FREQ=HOURLY (FREQ=HOURLY is not supported)."
    EXPECT_EQ(read.unreadable_series[0].error, std::string("The recurrence rule of 'Standup' ") +
                                                   "cannot be read: " + rule.rrule + " (" +
                                                   rule.problem + ").");
    EXPECT_THAT(log, IsEmpty());
  }
}

TEST(Recurrence, OnlyTheMasterAndItsOccurrencesBelongToASeries) {
  EXPECT_TRUE(belongs_to_series("47", "47"));
  EXPECT_TRUE(belongs_to_series("47_occ_20260105", "47"));
  // Comparing only the beginning of the id would count 471 and its occurrences as part of series
  // 47.
  EXPECT_FALSE(belongs_to_series("471_occ_20260105", "47"));
  EXPECT_FALSE(belongs_to_series("471", "47"));
  EXPECT_FALSE(belongs_to_series("4", "47"));
}

TEST(Recurrence, LegacyDatesInTheirFourForms) {
  // Letter case and extra or no-break spaces do not matter, and the weekday is not checked against
  // the date: January 5, 2026 is a Monday, yet "Friday" is accepted. Without AM or PM the hour is
  // read on the 24-hour clock. With slashes the month comes first.
  const std::pair<const char*, const char*> readable[] = {
      {"Monday, January 5, 2026 at 9:00:00\u202fAM", "2026-01-05 09:00:00"},
      {"  monday,\u00a0 JANUARY 05, 2026 AT 12:30:15 pm ", "2026-01-05 12:30:15"},
      {"Friday, January 5, 2026 at 12:00:00 AM", "2026-01-05 00:00:00"},
      {"Monday, January 5, 2026 at 17:45:00", "2026-01-05 17:45:00"},
      {"1/5/2026 9:00:00 PM", "2026-01-05 21:00:00"},
      {"2026-1-5 7:05:09", "2026-01-05 07:05:09"},
  };
  for (const auto& [text, expected] : readable) {
    EXPECT_EQ(date::format("%Y-%m-%d %H:%M:%S", parse_outlook_dt(text)), expected) << text;
  }
  // Each of these is close to a readable form: a "T" or an offset, shortened names, a day that
  // does not exist, 13 combined with PM, and 13 as a month. They must yield no value instead of a
  // guess.
  for (const char* text :
       {"2026-01-05T09:00:00", "2026-01-05 09:00:00+01:00", "Mon, Jan 5, 2026 at 9:00:00 AM",
        "Monday, February 30, 2026 at 9:00:00 AM", "Monday, January 5, 2026 at 13:00:00 PM",
        "13/5/2026 9:00:00 AM", ""}) {
    EXPECT_FALSE(try_parse_outlook_dt(text).has_value()) << text;
  }
  try {
    // parse_outlook_dt throws where try_parse_outlook_dt returns no value. The message shows the
    // text without the no-break spaces around it but keeps the two spaces inside.
    parse_outlook_dt("\u00a0next  Tuesday\u202f");
    FAIL();
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "Cannot parse: next  Tuesday");
  }
}

TEST(Recurrence, RuleParametersByUpperCasedKey) {
  // Only keys are upper-cased; values keep their case. Empty parts and parts without "=" are
  // dropped, the last of two equal keys wins, and a part is split at its first "=", so "X=a=b"
  // gives "a=b". The map stands in parentheses because the macro would otherwise split it at its
  // commas.
  EXPECT_EQ(parse_rrule_params("freq=weekly;BYDAY=mo;;novalue;INTERVAL=2;interval=3;X=a=b"),
            (std::map<std::string, std::string>{
                {"FREQ", "weekly"}, {"BYDAY", "mo"}, {"INTERVAL", "3"}, {"X", "a=b"}}));
  EXPECT_THAT(parse_rrule_params(""), IsEmpty());
}

}  // namespace
}  // namespace tavrin
