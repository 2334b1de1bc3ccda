// Where a classic Outlook series lives in time: the zone its start's TZID names (an IANA name, or
// one of the Windows names Outlook for Mac writes), and the iCalendar times of its rule and its
// exceptions read as wall times of that zone. Part of the recurring expansion.
#pragma once

#include <optional>
#include <string_view>

#include <date/date.h>

#include "outlook_event.h"
#include "util/local_time.h"

namespace date {
class time_zone;
}

namespace tavrin {

// The zone a TZID names: a zone of the time zone database, or a common Windows zone name
// ("W. Europe Standard Time"); null for anything else.
const date::time_zone* zone_of_tzid(std::string_view tzid);

// Converts between the wall time of a series' own zone and the machine's.
class SeriesClock {
 public:
  SeriesClock(const date::time_zone& series, const date::time_zone& machine)
      : series_(&series), machine_(&machine) {}

  // The clock of the series a record belongs to: its `timezone` (the TZID of its start), else,
  // when that is absent or unknown, the machine's zone.
  static SeriesClock of(const OutlookEvent& record, const date::time_zone& machine);

  const date::time_zone& series_zone() const { return *series_; }
  const date::time_zone& machine_zone() const { return *machine_; }

  // A wall time that falls into a daylight saving gap becomes the instant the gap begins; one
  // that a change repeats is its first instance.
  LocalTime to_series(LocalTime machine_time) const;
  date::local_seconds to_machine(date::local_seconds series_time) const;

 private:
  const date::time_zone* series_;
  const date::time_zone* machine_;
};

// An iCalendar date or date-time of a series (UNTIL, EXDATE, RECURRENCE-ID) in the series' wall
// time. A date is its midnight, with `date_only` set.
struct SeriesTime {
  date::local_seconds wall_time;
  bool date_only = false;
};

// Reads "YYYYMMDD", "YYYYMMDDTHHMMSS" (the series' wall time), "YYYYMMDDTHHMMSSZ" (an instant) and
// any of them after "TZID=<zone>:" (wall time there; an unknown zone is the machine's). Nothing
// when the text is none of these.
std::optional<SeriesTime> read_series_time(std::string_view text, const SeriesClock& clock);

}  // namespace tavrin
