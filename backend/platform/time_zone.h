// The machine's IANA time zone name ("Europe/Berlin"), which the New Outlook reader uses to place
// all-day events and which Google events carry. Found again whenever TZ or the /etc/localtime
// link changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace tavrin {

// The zone of the time zone database with this name, or null when the database has none.
const date::time_zone* find_time_zone(std::string_view name);

// Where the machine says which zone it is in.
struct TimeZoneClues {
  std::optional<std::string> tz_variable;     // the TZ environment variable
  std::optional<std::string> localtime_link;  // the target of the link /etc/localtime
  std::string standard_abbreviation;          // the process's zone abbreviations ("CST", "CDT")
  std::string daylight_abbreviation;
};

// The first that answers: TZ when it names a zone of the time zone database (a leading ":" and a
// path up to ".../zoneinfo/" are dropped); the part of the /etc/localtime link target after its
// last "/zoneinfo/"; a zone known for the standard, then the daylight abbreviation (CST/CDT,
// EST/EDT, MST/MDT, PST/PDT, AKST/AKDT, HST, UTC, GMT); else "America/Chicago".
std::string iana_timezone_from(const TimeZoneClues& clues);

// iana_timezone_from the clues of this process and machine.
std::string local_iana_timezone();

// This machine's zone, the one zone of every local wall time the backend writes or reads (last_sync
// stamps, log lines, sync windows), so that what is written reads back as the same instant: the
// zone TZ names when it names a zone of the database, else the system setting, else UTC. A TZ
// that holds a POSIX rule ("XYZ+5") is passed over, since the database cannot follow it. (date's
// own current_zone() ignores TZ.)
const date::time_zone& local_time_zone();

}  // namespace tavrin
