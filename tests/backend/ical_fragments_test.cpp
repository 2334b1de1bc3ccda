// The iCalendar extractors over the fragments classic Outlook hands over: folding, quoting,
// components outside the event, UNTIL forms, start zones, original starts, deleted occurrences,
// and text that holds nothing useful.
#include "ical_fragments.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using Attendees = std::vector<OutlookAttendee>;
using Text = std::optional<std::string>;

// One row of the table: a fragment and everything that should be read from it. An empty optional
// means that no such line was found, and the start holds the value first and its zone second.
struct Fragment {
  const char* label;
  std::string ical;
  Attendees attendees;
  Text rrule;
  Text uid;
  IcalStart start;
};

// The body has to end in a line break of its own, otherwise END:VEVENT would run into its last
// line.
std::string vevent(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n" + body + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Folded lines are joined before they are read: "mai", a line break, a space and "lto:" become
// "mailto:", and a bare LF folds just like CRLF. Attendees are taken wherever they stand, even in
// an alarm or outside a calendar, while a rule or start inside a time-zone definition is passed
// over. Roles and answers come out in lower case with spaces for hyphens, so OPT-PARTICIPANT is
// expected as "opt participant".
const Fragment kFragments[] = {
    {"empty text", "", {}, {}, {}, {}},
    {"no calendar at all", "just some words\nATTENDEE", {{"", "", "", ""}}, {}, {}, {}},
    {"folded attendee with a quoted name holding a comma",
     vevent("ATTENDEE;CN=\"Doe, Jane\";ROLE=OPT-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mai\r\n"
            " lto:jane.doe@example.com\r\n"),
     {{"Doe, Jane", "jane.doe@example.com", "opt participant", "needs action"}}, {}, {}, {}},
    {"quoted name holding a colon and a semicolon; LF folding; later parameters overwrite",
     vevent("ATTENDEE;ROLE=CHAIR;CN=\"Team: Sales; EMEA\";role=REQ-PARTICIPANT;partstat=ACCEPTED\n"
            " :MAILTO:sales@example.com\n"),
     {{"Team: Sales; EMEA", "sales@example.com", "req participant", "accepted"}}, {}, {}, {}},
    {"attendee without colon, and one in an alarm",
     vevent("ATTENDEE;CN=Nobody\r\nBEGIN:VALARM\r\nACTION:EMAIL\r\n"
            "ATTENDEE:mailto:alarm@example.com\r\nEND:VALARM\r\n"),
     {{"Nobody", "", "", ""}, {"", "alarm@example.com", "", ""}}, {}, {}, {}},
    {"rule only inside a time-zone definition",
     "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\n"
     "DTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
     "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:single-1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
     {}, {}, "single-1", {}},
    // Without "Z" UNTIL is the series' own wall time: marking it UTC would move it.
    {"date-time UNTIL without Z kept as written",
     vevent("RRULE:FREQ=WEEKLY;UNTIL=20260330T090000;BYDAY=MO\r\n"), {},
     "FREQ=WEEKLY;UNTIL=20260330T090000;BYDAY=MO", {}, {}},
    {"lower-case names and a date-only UNTIL kept as written",
     vevent("rrule:FREQ=DAILY;until=20260330;INTERVAL=2\r\n"), {},
     "FREQ=DAILY;until=20260330;INTERVAL=2", {}, {}},
    {"UNTIL already in UTC", vevent("RRULE:FREQ=MONTHLY;UNTIL=20261231T235959Z;COUNT=3\r\n"), {},
     "FREQ=MONTHLY;UNTIL=20261231T235959Z;COUNT=3", {}, {}},
    {"unquoted TZID holding spaces",
     vevent("DTSTART;TZID=W. Europe Standard Time:20260105T090000\r\n"), {}, {}, {},
     {"20260105T090000", "W. Europe Standard Time"}},
    {"quoted TZID holding a colon",
     vevent("DTSTART;tzid=\"GMT+01:00 Amsterdam\";X-A=1:20260105T090000\r\n"), {}, {}, {},
     {"20260105T090000", "GMT+01:00 Amsterdam"}},
    {"UTC start without zone", vevent("DTSTART:20260105T080000Z\r\n"), {}, {}, {},
     {"20260105T080000Z", {}}},
    {"all-day start", vevent("DTSTART;VALUE=DATE:20260105\r\n"), {}, {}, {}, {"20260105", {}}},
    {"start line without colon", vevent("DTSTART;TZID=Europe/Berlin\r\n"), {}, {}, {},
     {{}, "Europe/Berlin"}},
    {"series and changed instance: the first lines win",
     "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:series-7\r\nDTSTART;TZID=Europe/Berlin:20260105T090000\r\n"
     "RRULE:FREQ=WEEKLY;BYDAY=MO\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:instance-8\r\n"
     "RECURRENCE-ID;TZID=Europe/Berlin:20260112T090000\r\nDTSTART;TZID=UTC:20260112T100000\r\n"
     "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
     {}, "FREQ=WEEKLY;BYDAY=MO", "series-7", {"20260105T090000", "Europe/Berlin"}},
    {"UID kept as written after its name", vevent("uid:Series 7\r\n"), {}, {}, "Series 7", {}},
};

// Changed occurrences' original starts and a series' deleted occurrences, each keeping its line's
// zone: several lines, comma lists, quoted and unquoted TZIDs, UTC and date values.
TEST(IcalFragments, RecurrenceIdsAndExdatesKeepTheirZones) {
  // Times are expected as text: a zoned one as "TZID=", the zone without its quotes, a colon and
  // the value, a UTC or date one as the bare value. VALUE=DATE leaves no trace.
  struct TimesCase {
    const char* label;
    std::string ical;
    Text recurrence_id;
    // One entry per date, not per line: a line with two dates after one TZID gives two entries
    // that both repeat the zone. A line without a colon has no dates and adds nothing, so the five
    // lines of the longest case yield four entries.
    std::vector<std::string> exdates;
  } cases[] = {
      {"empty text", "", {}, {}},
      {"changed occurrence in a Windows zone",
       vevent("RECURRENCE-ID;TZID=GMT Standard Time:20260310T090000\r\n"
              "DTSTART;TZID=GMT Standard Time:20260311T140000\r\n"),
       "TZID=GMT Standard Time:20260310T090000", {}},
      {"all-day original start",
       vevent("RECURRENCE-ID;VALUE=DATE:20260310\r\n"), "20260310", {}},
      {"first RECURRENCE-ID wins; a UTC one stays UTC",
       vevent("RECURRENCE-ID:20260310T080000Z\r\nRECURRENCE-ID:20260317T080000Z\r\n"),
       "20260310T080000Z", {}},
      {"several EXDATE lines with comma lists, zones and dates; EXDATES is another property",
       vevent("EXDATE;TZID=\"GMT+01:00 Amsterdam\":20260105T090000,20260112T090000\r\n"
              "exdate:20260119T080000Z\r\nEXDATE;VALUE=DATE:20260126\r\n"
              "EXDATES:20260202\r\nEXDATE;TZID=Europe/Berlin\r\n"),
       {},
       {"TZID=GMT+01:00 Amsterdam:20260105T090000", "TZID=GMT+01:00 Amsterdam:20260112T090000",
        "20260119T080000Z", "20260126"}},
      {"EXDATE of a time-zone definition is not the event's",
       "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nEXDATE:20260105\r\nEND:VTIMEZONE\r\n"
       "BEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       {}, {}},
  };
  // The label is attached to each failure, since all the cases share the same two checks.
  for (const TimesCase& times : cases) {
    SCOPED_TRACE(times.label);
    const IcalFacts facts = read_ical_facts(times.ical);
    EXPECT_EQ(facts.recurrence_id, times.recurrence_id);
    EXPECT_EQ(facts.exdates, times.exdates);
  }
}

// Every row is checked for all four facts, so the fields left empty count as well: the time-zone
// row also shows that the DTSTART of its DAYLIGHT part is not taken for the event's start.
TEST(IcalFragments, ExtractsWhatTheEventRecordNeeds) {
  for (const Fragment& fragment : kFragments) {
    SCOPED_TRACE(fragment.label);
    const IcalFacts facts = read_ical_facts(fragment.ical);
    // Compares whole lists, so the attendees' order must follow the text and a surplus entry fails
    // the row.
    EXPECT_EQ(facts.attendees, fragment.attendees);
    EXPECT_EQ(facts.rrule, fragment.rrule);
    EXPECT_EQ(facts.uid, fragment.uid);
    EXPECT_EQ(facts.start, fragment.start);
  }
}

}  // namespace
}  // namespace tavrin
