// Classic Outlook's answers taken apart: event rows as Outlook prints them, inventories, and
// answers that are not in the scripts' form.
#include "classic_rows.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/app_error.h"

namespace tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Texts as the scripts write them: fields separated by U+001F, the row ended by U+001E, and the
// three marks inside a text written with U+0010.
std::string encoded_row(const std::vector<std::string>& fields) {
  // Each field is rewritten one character at a time, so a mark that belongs to the text can't be
  // taken for a separator or a row end. The field "\x1e\x1f\x10P" goes out as \x10^, \x10_, \x10P
  // and then a plain P.
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The separator goes before every field but the first, so 16 fields give 15 separators, and a
    // list of one empty field is just the row end.
    if (i) text += '\x1f';
    for (const char c : fields[i]) {
      // U+0010 has to be escaped as well; otherwise a text already holding \x10 followed by P
      // would decode to a single U+0010.
      if (c == '\x10') {
        text += "\x10P";
      } else if (c == '\x1f') {
        text += "\x10_";
      } else if (c == '\x1e') {
        text += "\x10^";
      } else {
        text += c;
      }
    }
  }
  // Every row carries its own end mark, so an answer of several rows is built by joining the
  // results of several calls.
  return text + '\x1e';
}

// An event row; the positions not given are empty.
std::string row(std::vector<std::string> fields) {
  // Short lists are padded with empty texts, but a longer one would be cut to 16. Rows with a
  // wrong field count are therefore built with encoded_row directly.
  fields.resize(16);
  return encoded_row(fields);
}

const std::string kSeriesIcal =
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:series-1\r\n"
    "DTSTART;TZID=W. Europe Standard Time:20260105T090000\r\n"
    "RRULE:FREQ=WEEKLY;UNTIL=20260330T090000;BYDAY=MO\r\n"
    "EXDATE;TZID=W. Europe Standard Time:20260112T090000,20260119T090000\r\n"
    "ATTENDEE;CN=\"Doe, Jane\";ROLE=OPT-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:jane@ex\r\n"
    " ample.com\r\nEND:VEVENT\r\nEND:VCALENDAR";

// Present but null, which is a different state from a member that was not set at all.
const Nullable<std::string> kNull{std::in_place};

// One row and the expectations on the single record it must give; `label` names the case in a
// failure.
struct RowCase {
  const char* label;
  std::string row;
  std::function<void(const OutlookEvent&)> check;
};

const RowCase kRowCases[] = {
    {"every field of a series master",
     row({"4711", "Weekly sync", "Room 1", "Monday, January 5, 2026 at 9:00:00\u202fAM",
          "Monday, January 5, 2026 at 9:30:00\u202fAM", "Ann <ann@example.com>", "busy", "false",
          "false", "true", "15", "Work", "Friday, January 2, 2026 at 8:00:00\u202fAM", "true",
          "false", kSeriesIcal}),
     [](const OutlookEvent& e) {
       EXPECT_EQ(e.id, OutlookEventId(std::int64_t{4711}));
       EXPECT_EQ(e.subject, "Weekly sync");
       EXPECT_EQ(e.location, "Room 1");
       EXPECT_EQ(e.end_time, "Monday, January 5, 2026 at 9:30:00\u202fAM");
       EXPECT_EQ(e.organizer, "Ann <ann@example.com>");
       EXPECT_EQ(e.free_busy, "busy");
       EXPECT_EQ(e.has_reminder, true);
       EXPECT_EQ(e.reminder_minutes, 15);
       EXPECT_EQ(e.category, "Work");
       EXPECT_EQ(e.modified, "Friday, January 2, 2026 at 8:00:00\u202fAM");
       EXPECT_EQ(e.is_recurring, true);
       EXPECT_EQ(e.is_occurrence, false);
       EXPECT_EQ(e.rrule, Nullable<std::string>("FREQ=WEEKLY;UNTIL=20260330T090000;BYDAY=MO"));
       // One EXDATE line with two dates becomes two entries, and the TZID parameter is repeated on
       // each. For DTSTART the zone is kept apart, in `timezone`.
       EXPECT_EQ(e.exdates, (std::vector<std::string>{
                                "TZID=W. Europe Standard Time:20260112T090000",
                                "TZID=W. Europe Standard Time:20260119T090000"}));
       EXPECT_EQ(e.recurrence_id, kNull);
       EXPECT_EQ(e.ical_uid, Nullable<std::string>("series-1"));
       EXPECT_EQ(e.ical_dtstart, Nullable<std::string>("20260105T090000"));
       EXPECT_EQ(e.timezone, Nullable<std::string>("W. Europe Standard Time"));
       // Role and status come back in lower case, with the hyphen of OPT-PARTICIPANT turned into a
       // space.
       EXPECT_EQ(e.attendees, (std::vector<OutlookAttendee>{
                                  {"Doe, Jane", "jane@example.com", "opt participant", "accepted"}}));
       // A row has no position for these members, so they must stay unset instead of being given a
       // default.
       EXPECT_FALSE(e.calendar_id || e.source || e.cancelled || e.attendees_complete);
     }},
    {"empty positions are empty texts, false and 0; texts keep their blanks",
     row({"12", " Lunch\t", "missing value"}),
     [](const OutlookEvent& e) {
       EXPECT_EQ(e.id, OutlookEventId(std::int64_t{12}));
       EXPECT_EQ(e.subject, " Lunch\t");
       // AppleScript's wording for an absent value gets no special treatment here: it stays as
       // ordinary text.
       EXPECT_EQ(e.location, "missing value");
       EXPECT_EQ(e.start_time, "");
       EXPECT_EQ(e.all_day, false);
       EXPECT_EQ(e.reminder_minutes, 0);
       EXPECT_EQ(e.modified, "");
       EXPECT_EQ(e.attendees, std::vector<OutlookAttendee>{});
       // Unreadable iCalendar text: present nulls, not absent members.
       EXPECT_EQ(e.rrule, kNull);
       EXPECT_EQ(e.ical_uid, kNull);
       EXPECT_EQ(e.ical_dtstart, kNull);
       EXPECT_EQ(e.timezone, kNull);
       EXPECT_EQ(e.recurrence_id, kNull);
       EXPECT_EQ(e.exdates, std::vector<std::string>{});
     }},
    {"the marks of the rows themselves come back as text",
     row({"13", "a%%FIELD%%b%%ROW%%c", "\x1e\x1f\x10P", "x\r\ny", "", "Eve\x1f<eve@example.com>",
          "busy", "", "", "", "", "Red\x1e\x10"}),
     [](const OutlookEvent& e) {
       EXPECT_EQ(e.subject, "a%%FIELD%%b%%ROW%%c");
       EXPECT_EQ(e.location, "\x1e\x1f\x10P");
       EXPECT_EQ(e.start_time, "x\r\ny");
       EXPECT_EQ(e.organizer, "Eve\x1f<eve@example.com>");
       EXPECT_EQ(e.free_busy, "busy");
       EXPECT_EQ(e.category, "Red\x1e\x10");
     }},
    {"booleans ignore case, odd reminder and id kept apart",
     row({"A-17", "s", "l", "t", "t", "missing value", "free", "TRUE", "True", "yes", "ten", "",
          "m", "FALSE", "tRuE", ""}),
     [](const OutlookEvent& e) {
       // An id that is not a number is kept as text, whereas "4711" and "12" become integers.
       EXPECT_EQ(e.id, OutlookEventId(std::string("A-17")));
       EXPECT_EQ(e.is_private, true);
       EXPECT_EQ(e.all_day, true);
       // Only the word true, in any casing, counts as true: "yes" reads as false, and likewise the
       // reminder "ten" reads as 0 without failing the row.
       EXPECT_EQ(e.has_reminder, false);
       EXPECT_EQ(e.reminder_minutes, 0);
       EXPECT_EQ(e.is_recurring, false);
       EXPECT_EQ(e.is_occurrence, true);
     }},
};

TEST(ClassicRows, EventRowsBecomeRecords) {
  for (const RowCase& c : kRowCases) {
    SCOPED_TRACE(c.label);
    const auto events = classic_rows::parse_event_rows(c.row);
    // The assertion ends the test here, so events[0] is never reached on an empty result.
    ASSERT_EQ(events.size(), 1u);
    c.check(events[0]);
    // The same row kept apart from its answer reads the same.
    const std::string_view raw = classic_rows::split_rows(c.row).at(0);
    EXPECT_EQ(classic_rows::parse_event_row(raw), events[0]);
    // The key's id is text for numeric and other ids alike, hence the comparison with id_text().
    EXPECT_EQ(classic_rows::event_row_key(raw).id, events[0].id_text());
    EXPECT_EQ(classic_rows::event_row_key(raw).modified, *events[0].modified);
  }
  // An empty answer means no events; it is not treated as a row cut short.
  EXPECT_THAT(classic_rows::parse_event_rows(""), IsEmpty());
}

TEST(ClassicRows, InventoryListsAreReadWithTheEmptyListAsOneEmptyField) {
  // The five rows come in a fixed order: calendar ids, window ids, window dates, series ids,
  // series dates. The last two hold one empty field each and must give empty lists, not lists with
  // one empty id.
  const classic_rows::Inventory inventory = classic_rows::parse_inventory(
      encoded_row({"1", "2", "3"}) + encoded_row({"2"}) +
      encoded_row({"Monday, January 5, 2026 at 9:00:00\u202fAM"}) + encoded_row({""}) +
      encoded_row({""}));
  EXPECT_THAT(inventory.calendar_ids, ElementsAre("1", "2", "3"));
  EXPECT_THAT(inventory.window_ids, ElementsAre("2"));
  EXPECT_THAT(inventory.window_dates, ElementsAre("Monday, January 5, 2026 at 9:00:00\u202fAM"));
  EXPECT_THAT(inventory.series_ids, IsEmpty());
  EXPECT_THAT(inventory.series_dates, IsEmpty());
  try {
    classic_rows::parse_inventory(encoded_row({"1"}) + encoded_row({"1"}));
    FAIL() << "an inventory of two rows was read";
  } catch (const AppError& error) {
    EXPECT_THAT(error.what(), HasSubstr("the inventory has 2 rows instead of 5"));
  }
}

// An answer that is not in the scripts' form is refused whole, never read as far as it goes.
TEST(ClassicRows, MalformedAnswersAreRefused) {
  // Put in front of a faulty row, this valid one shows that rows are counted from 1 and that a
  // good start does not save the answer.
  const std::string good = row({"1", "Lunch"});
  // The unknown escape before a letter sits in a row with 1 + 14 separators, thus 16 fields, so
  // only the escape can be at fault. The last case has a single field, yet the escape is what gets
  // reported, not the count. The literal is split after \x1f because the letter a would otherwise
  // be read as another hex digit.
  const struct {
    const char* label;
    std::string answer;
    const char* reason;
  } cases[] = {
      {"a row with a field too few", good + encoded_row(std::vector<std::string>(15)),
       "row 2 has 15 fields instead of 16"},
      {"a row with a field too many", encoded_row(std::vector<std::string>(17)),
       "row 1 has 17 fields instead of 16"},
      {"the last row cut short", good + good.substr(0, good.size() - 1),
       "its last row is cut short"},
      {"an escape mark before an ordinary letter",
       good + "2\x1f" "a\x10" "x" + std::string(14, '\x1f') + "\x1e", "row 2 holds an unknown escape"},
      {"an escape mark ending a row", std::string("1\x10\x1e"), "row 1 holds an unknown escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      classic_rows::parse_event_rows(c.answer);
      FAIL() << "read as far as it went";
    } catch (const AppError& error) {
      // The opening bracket ties the reason to the start of the detail; whatever follows the
      // reason is left unchecked.
      EXPECT_THAT(error.what(), HasSubstr(std::string("Outlook's answer could not be read (") + c.reason));
    }
  }
  // The calendar listing is held to the same strictness: its second row has three fields where the
  // first has four, and the whole listing is refused.
  EXPECT_THROW(classic_rows::parse_calendar_listing(encoded_row({"1", "Calendar", "3", ""}) +
                                                    encoded_row({"2", "Short", "1"})),
               AppError);
}

}  // namespace
}  // namespace tavrin
