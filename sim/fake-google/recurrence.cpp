/*
 * Expands a recurring event into the start times of its occurrences and builds the event resource
 * for a single one. The Series constructor sorts the recurrence lines into rules, added dates and
 * excluded dates, refusing what it cannot read. starts_before then combines them on each call,
 * with no cache, and start_of_instance searches its result to turn an instance id back into a
 * start. Rules are stepped in wall-clock time and converted to instants afterwards, so a 09:00
 * meeting stays at 09:00 when the clocks change.
 */
#include "recurrence.h"

#include <algorithm>

#include <date/date.h>
#include <libical/ical.h>
#include <nlohmann/json.hpp>

#include "google_errors.h"

namespace fake_google {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

// Guards against rules that never reach the window (FREQ=SECONDLY and the like).
constexpr int kMaxOccurrencesPerRule = 20000;

// The result carries no zone. For an all-day event only the date is set and is_date makes libical
// step in whole dates.
icaltimetype to_ical(WallClock wall_clock, bool all_day) {
  const auto day = floor<days>(wall_clock);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss time{wall_clock - day};
  icaltimetype value = icaltime_null_time();
  value.year = static_cast<int>(ymd.year());
  value.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  value.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  value.is_date = all_day ? 1 : 0;
  if (!all_day) {
    value.hour = static_cast<int>(time.hours().count());
    value.minute = static_cast<int>(time.minutes().count());
    value.second = static_cast<int>(time.seconds().count());
  }
  return value;
}

// Ignores any UTC mark on the value, so callers must test icaltime_is_utc themselves. A pure date
// comes out as midnight.
WallClock from_ical(const icaltimetype& value) {
  const date::year_month_day ymd{date::year{value.year},
                                 date::month(static_cast<unsigned>(value.month)),
                                 date::day(static_cast<unsigned>(value.day))};
  return WallClock{date::sys_days{ymd}} + hours{value.hour} + minutes{value.minute} +
         seconds{value.second};
}

GoogleApiError invalid_recurrence() { return bad_request("Invalid recurrence rule."); }

// "20260105T090000Z", "20260105T090000" (wall clock in `zone`) or "20260105".
Instant read_date_value(const std::string& text, const std::string& zone) {
  const icaltimetype value = icaltime_from_string(text.c_str());
  if (icaltime_is_null_time(value) || !icaltime_is_valid_time(value)) throw invalid_recurrence();
  const WallClock wall_clock = from_ical(value);
  return icaltime_is_utc(value) ? Instant{wall_clock.time_since_epoch()}
                                : to_instant(wall_clock, zone);
}

// RDATE and EXDATE lines: "EXDATE;TZID=Europe/Berlin:20260105T090000,20260112T090000".
std::vector<Instant> read_date_list(const std::string& line, const std::string& series_zone) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) throw invalid_recurrence();
  std::string zone = series_zone;
  const std::string parameters = line.substr(0, colon);
  if (const auto tzid = parameters.find(";TZID="); tzid != std::string::npos) {
    const auto end = parameters.find(';', tzid + 1);
    // In "EXDATE;TZID=Europe/Berlin" the match is at 6 and ";TZID=" is 6 long, so the zone starts
    // at 12 and runs to the next semicolon or the end. It applies only to values without a final
    // Z.
    zone = parameters.substr(tzid + 6, end == std::string::npos ? end : end - tzid - 6);
    if (!is_known_time_zone(zone)) throw invalid_recurrence();
  }
  std::vector<Instant> values;
  std::size_t begin = colon + 1;
  // The bound includes the line's length, so an empty list or a trailing comma yields one empty
  // value, which read_date_value refuses.
  while (begin <= line.size()) {
    const auto comma = std::min(line.find(',', begin), line.size());
    values.push_back(read_date_value(line.substr(begin, comma - begin), zone));
    begin = comma + 1;
  }
  return values;
}

icalrecurrencetype read_rule(const std::string& rule_text) {
  const icalrecurrencetype rule = icalrecurrencetype_from_string(rule_text.c_str());
  // Failure is recognized by the missing frequency, so libical's global error is cleared and does
  // not linger into later calls.
  icalerror_clear_errno();
  if (rule.freq == ICAL_NO_RECURRENCE) throw invalid_recurrence();
  return rule;
}

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Each member after all_day_ builds on earlier ones, so the class must declare zone_, first_ and
// wall_duration_ in that order. The event must have a recurrence list and, unless it lasts all
// day, a start.timeZone, because reading a missing key of a const JSON object is undefined.
Series::Series(const ordered_json& event, const EventSpan& span, const std::string& calendar_zone)
    : all_day_(span.all_day),
      zone_(span.all_day ? calendar_zone : event["start"]["timeZone"].get<std::string>()),
      first_(to_wall_clock(span.start, zone_)),
      wall_duration_(to_wall_clock(span.end, zone_) - first_) {
  for (const auto& entry : event["recurrence"]) {
    const auto line = entry.get<std::string>();
    if (starts_with(line, "RRULE:")) {
      rules_.push_back(line.substr(6));
      // Parsed only to refuse a bad rule when the series is created; starts_before parses the
      // stored text again.
      read_rule(rules_.back());
    } else if (starts_with(line, "RDATE")) {
      const auto values = read_date_list(line, zone_);
      added_.insert(added_.end(), values.begin(), values.end());
    } else if (starts_with(line, "EXDATE")) {
      const auto values = read_date_list(line, zone_);
      excluded_.insert(excluded_.end(), values.begin(), values.end());
    } else if (starts_with(line, "EXRULE")) {
      throw unsupported_by_fake("EXRULE");
    } else {
      throw invalid_recurrence();
    }
  }
}

std::vector<Instant> Series::starts_before(Instant until) const {
  const Instant first_start = to_instant(first_, zone_);
  // The start of a series is always its first occurrence, whether or not the rules match it.
  std::vector<Instant> starts{first_start};
  for (const auto& rule_text : rules_) {
    icalrecurrencetype rule = read_rule(rule_text);
    // UNTIL is compared here as an instant: the iterator knows no zones.
    std::optional<Instant> last;
    // A date-only UNTIL includes that whole day: 20260105 becomes 23:59:59 on 5 January in the
    // series' zone. The rule's own limit is then cleared so that only the comparison in the loop
    // applies.
    if (!icaltime_is_null_time(rule.until)) {
      last = rule.until.is_date
                 ? to_instant(from_ical(rule.until) + days{1}, zone_) - seconds{1}
                 : (icaltime_is_utc(rule.until) ? Instant{from_ical(rule.until).time_since_epoch()}
                                                : to_instant(from_ical(rule.until), zone_));
      rule.until = icaltime_null_time();
    }
    icalrecur_iterator* iterator = icalrecur_iterator_new(rule, to_ical(first_, all_day_));
    if (!iterator) throw invalid_recurrence();
    for (int count = 0; count < kMaxOccurrencesPerRule; ++count) {
      const icaltimetype next = icalrecur_iterator_next(iterator);
      if (icaltime_is_null_time(next)) break;
      const Instant start = to_instant(from_ical(next), zone_);
      // The iterator gives times in ascending order, so the first one past a limit ends the rule.
      // A start equal to until is left out, one equal to UNTIL is kept.
      if (start >= until || (last && start > *last)) break;
      starts.push_back(start);
    }
    icalrecur_iterator_free(iterator);
  }
  for (const Instant start : added_) {
    if (start < until) starts.push_back(start);
  }
  // unique removes only neighbouring duplicates, so the list must be sorted first. The first start
  // usually appears twice, once from the series and once from its rule.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  // Exclusions come last and so win over rules, added dates and the first start. They are compared
  // as instants: an EXDATE of 08:00 UTC removes a 09:00 Berlin start in January.
  std::erase_if(starts, [&](Instant start) {
    return start >= until ||
           std::find(excluded_.begin(), excluded_.end(), start) != excluded_.end();
  });
  return starts;
}

// Adds the length in wall-clock time, so a one-day event still ends at the next midnight on a day
// of only 23 hours.
Instant Series::end_of(Instant start) const {
  return to_instant(to_wall_clock(start, zone_) + wall_duration_, zone_);
}

// All-day ids use the local date: series "abc" on 5 January 2026 gives "abc_20260105".
std::string Series::instance_id(const std::string& series_id, Instant start) const {
  if (!all_day_) return series_id + "_" + format_compact_utc(start);
  return series_id + "_" + date::format("%Y%m%d", to_wall_clock(start, zone_));
}

std::optional<Instant> Series::start_of_instance(const std::string& series_id,
                                                 const std::string& instance_id) const {
  if (instance_id.size() <= series_id.size() + 1 || !starts_with(instance_id, series_id.c_str()) ||
      instance_id[series_id.size()] != '_') {
    return std::nullopt;
  }
  // Every id this series can give starts no later than the end of the day its suffix names.
  const std::string suffix = instance_id.substr(series_id.size() + 1);
  const icaltimetype named = icaltime_from_string(suffix.c_str());
  if (icaltime_is_null_time(named)) return std::nullopt;
  // The suffix only limits the search; the match is made by building each id again. The margin
  // matters for all-day series west of UTC: midnight of 5 January at UTC-8 is 08:00 UTC, later
  // than the suffix read as UTC.
  const Instant latest = Instant{from_ical(named).time_since_epoch()} + days{2};
  for (const Instant start : starts_before(latest)) {
    if (this->instance_id(series_id, start) == instance_id) return start;
  }
  return std::nullopt;
}

ordered_json Series::instance(const ordered_json& series, Instant start,
                              const std::string& calendar_id) const {
  const auto moment = [&](Instant instant) -> ordered_json {
    if (all_day_) return {{"date", date::format("%F", to_wall_clock(instant, zone_))}};
    return {{"dateTime", format_rfc3339(instant, zone_)}, {"timeZone", zone_}};
  };
  const std::string series_id = series["id"].get<std::string>();
  // Starts from a copy of the series, so fields not replaced below, such as its title, carry over
  // to the instance.
  ordered_json answer = series;
  answer.erase("recurrence");
  answer["id"] = instance_id(series_id, start);
  answer["htmlLink"] = event_html_link(answer["id"].get<std::string>(), calendar_id);
  answer["recurringEventId"] = series_id;
  // Equals start because the instance is computed straight from the series, not from an occurrence
  // that was moved.
  answer["originalStartTime"] = moment(start);
  answer["start"] = moment(start);
  answer["end"] = moment(end_of(start));
  return answer;
}

}  // namespace fake_google
