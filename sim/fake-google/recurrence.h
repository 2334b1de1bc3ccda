// Recurring events: the `recurrence` lines of a series (RRULE, RDATE, EXDATE as in RFC 5545)
// expanded into the instances that events.list answers with singleEvents=true and that
// events.get finds by their instance ids "<series id>_<start>".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "event_resource.h"

namespace fake_google {

class Series {
 public:
  // Reads the lines of a checked event; throws GoogleApiError for a line it cannot read.
  Series(const nlohmann::ordered_json& event, const EventSpan& span,
         const std::string& calendar_zone);

  // The start instants of the occurrences that begin before `until`, in order. A series without
  // end yields occurrences up to `until`, so the caller bounds it.
  std::vector<Instant> starts_before(Instant until) const;
  // Every occurrence lasts as long on the wall clock as the first one.
  Instant end_of(Instant start) const;

  // The instance that starts at `start`, as Google answers it.
  nlohmann::ordered_json instance(const nlohmann::ordered_json& series, Instant start,
                                  const std::string& calendar_id) const;
  std::string instance_id(const std::string& series_id, Instant start) const;
  // The start that an instance id of this series names, when it names one of its occurrences.
  std::optional<Instant> start_of_instance(const std::string& series_id,
                                           const std::string& instance_id) const;

 private:
  bool all_day_;
  std::string zone_;  // where the series repeats: its start's zone, the calendar's for all-day
  WallClock first_;
  std::chrono::seconds wall_duration_;
  std::vector<std::string> rules_;
  std::vector<Instant> added_;
  std::vector<Instant> excluded_;
};

}  // namespace fake_google
