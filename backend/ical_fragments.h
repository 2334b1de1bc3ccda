// The few things the classic Outlook reader takes from an event's iCalendar text (RFC 5545): its
// attendees, recurrence rule and its exceptions, UID, start value with its zone, and the original
// start of a changed occurrence. A line-based reader over the unfolded text rather than a full
// parser; it never fails: text without what it looks for (including empty or malformed text) gives
// empty results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outlook_event.h"

namespace tavrin {

// The DTSTART line's value and its TZID parameter.
struct IcalStart {
  std::optional<std::string> value;     // null when there is no DTSTART line or it has no colon
  std::optional<std::string> timezone;  // null when the line has no TZID parameter

  bool operator==(const IcalStart&) const = default;
};

// Times below are texts that keep their line's zone: the value as written ("20260113T090000",
// "20260113T080000Z", "20260113"), preceded by "TZID=<zone>:" when the line names a zone.
struct IcalFacts {
  // Every ATTENDEE line of the whole text (alarm attendees included), in text order, with all
  // four fields set: `name` from CN without its quotes, `email` the address after the last colon,
  // `role` and `status` from ROLE and PARTSTAT in lower case with "-" as a space.
  std::vector<OutlookAttendee> attendees;
  // The rest comes from the VEVENT components only.
  // The first RRULE, as written: a date-time UNTIL without "Z" is the series' own wall time, not
  // UTC.
  std::optional<std::string> rrule;
  IcalStart start;  // the first DTSTART
  // The first RECURRENCE-ID: the start a changed occurrence has in its series' pattern.
  std::optional<std::string> recurrence_id;
  // Every value of every EXDATE line (comma lists split), in text order: the occurrences deleted
  // from a series.
  std::vector<std::string> exdates;
  std::optional<std::string> uid;  // the first UID, as written
};

// All of the above from one pass over the unfolded text: the reader asks for every event.
IcalFacts read_ical_facts(std::string_view ical);

}  // namespace tavrin
