// The calendar the benchmark syncs: classic Outlook events in macsim's form, about `event_count`
// of them inside a job's window of 7 days back and 30 ahead (singles of every kind and daily
// series with changed occurrences), dated relative to `now`.
#pragma once

#include <vector>

#include <date/date.h>
#include <nlohmann/json_fwd.hpp>

namespace tavrin::bench {

inline constexpr int DAYS_BACK = 7;
inline constexpr int DAYS_AHEAD = 30;

// Exactly `event_count` events once series are expanded over the window, when that is at least
// the number of days a series spans there (one series at least).
std::vector<nlohmann::json> bench_calendar_events(int event_count, date::local_seconds now);

// `events` with the first `count` single events retitled and modified at `when`, as an edit of
// each in Outlook leaves it.
std::vector<nlohmann::json> with_edited_events(std::vector<nlohmann::json> events, int count,
                                               date::local_seconds when);

}  // namespace tavrin::bench
