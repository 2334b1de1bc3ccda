#include "recurrence.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <unordered_set>

#include <date/tz.h>
#include <libical/ical.h>

#include "recurrence_zone.h"
#include "util/app_error.h"
#include "util/read_window.h"
#include "util/strings.h"

namespace tavrin {
namespace {

using date::days;
using date::local_days;
using date::local_seconds;
using std::chrono::seconds;
using Params = std::map<std::string, std::string>;

// A series with a COUNT is walked from its first occurrence, since the count starts there. This
// bounds that walk: about 270 years of a daily series.
constexpr int ITERATION_LIMIT = 100000;

// ---- Legacy date text ----

constexpr std::array<std::string_view, 12> MONTH_NAMES = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> WEEKDAY_NAMES = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// The fields of a date text as written, before they are checked.
struct DateFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::optional<bool> after_noon;  // the AM/PM of a 12-hour clock
};

// Reads one accepted form piece by piece, letters in any case. Dates are read for every event
// several times a sync, which a regular expression made the largest part of a sync's own work.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    if (text_.size() < expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (lower(text_[i]) != expected[i]) return false;
    }
    text_.remove_prefix(expected.size());
    return true;
  }

  // `min_count` to `max_count` ASCII digits, as many as there are.
  bool number(int min_count, int max_count, int& value) {
    int count = 0;
    value = 0;
    while (count < max_count && count < static_cast<int>(text_.size()) &&
           text_[count] >= '0' && text_[count] <= '9') {
      value = value * 10 + (text_[count] - '0');
      ++count;
    }
    if (count < min_count) return false;
    text_.remove_prefix(static_cast<std::size_t>(count));
    return true;
  }

  // The position (from 1) of the name the text goes on with; no name is the start of another.
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& position) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        position = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }

  // "H:M:S", each of one or two digits.
  bool clock(DateFields& fields) {
    return number(1, 2, fields.hour) && literal(":") && number(1, 2, fields.minute) &&
           literal(":") && number(1, 2, fields.second);
  }

  // " AM" or " PM".
  bool meridiem(DateFields& fields) {
    if (!literal(" ")) return false;
    if (literal("am")) {
      fields.after_noon = false;
    } else if (literal("pm")) {
      fields.after_noon = true;
    } else {
      return false;
    }
    return true;
  }

  bool at_end() const { return text_.empty(); }

 private:
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  std::string_view text_;
};

// "%A, %B %d, %Y at %I:%M:%S %p" or the same on a 24-hour clock ("at %H:%M:%S").
std::optional<DateFields> read_named_form(std::string_view text) {
  DateScanner scan(text);
  DateFields fields;
  int weekday = 0;
  if (!(scan.name(WEEKDAY_NAMES, weekday) && scan.literal(", ") &&
        scan.name(MONTH_NAMES, fields.month) && scan.literal(" ") &&
        scan.number(1, 2, fields.day) && scan.literal(", ") && scan.number(4, 4, fields.year) &&
        scan.literal(" at ") && scan.clock(fields))) {
    return std::nullopt;
  }
  if (!scan.at_end() && !scan.meridiem(fields)) return std::nullopt;
  return scan.at_end() ? std::optional(fields) : std::nullopt;
}

// "%m/%d/%Y %I:%M:%S %p"
std::optional<DateFields> read_numeric_form(std::string_view text) {
  DateScanner scan(text);
  DateFields fields;
  if (scan.number(1, 2, fields.month) && scan.literal("/") && scan.number(1, 2, fields.day) &&
      scan.literal("/") && scan.number(4, 4, fields.year) && scan.literal(" ") &&
      scan.clock(fields) && scan.meridiem(fields) && scan.at_end()) {
    return fields;
  }
  return std::nullopt;
}

// "%Y-%m-%d %H:%M:%S"
std::optional<DateFields> read_iso_like_form(std::string_view text) {
  DateScanner scan(text);
  DateFields fields;
  if (scan.number(4, 4, fields.year) && scan.literal("-") && scan.number(1, 2, fields.month) &&
      scan.literal("-") && scan.number(1, 2, fields.day) && scan.literal(" ") &&
      scan.clock(fields) && scan.at_end()) {
    return fields;
  }
  return std::nullopt;
}

// Nothing when a field is out of its range, the hour of a 12-hour clock included.
std::optional<local_seconds> local_time_of(DateFields fields) {
  if (fields.after_noon) {
    if (fields.hour < 1 || fields.hour > 12) return std::nullopt;
    fields.hour = fields.hour % 12 + (*fields.after_noon ? 12 : 0);
  }
  const date::year_month_day day{date::year{fields.year},
                                 date::month{static_cast<unsigned>(fields.month)},
                                 date::day{static_cast<unsigned>(fields.day)}};
  if (!day.ok() || fields.hour > 23 || fields.minute > 59 || fields.second > 59) {
    return std::nullopt;
  }
  return local_days{day} + std::chrono::hours{fields.hour} + std::chrono::minutes{fields.minute} +
         seconds{fields.second};
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string ascii_upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Recent macOS puts a narrow no-break space before AM/PM.
std::string trimmed_date_text(std::string_view text) {
  std::string plain(text);
  replace_all(plain, "\u202f", " ");
  replace_all(plain, "\u00a0", " ");
  const auto first = std::find_if_not(plain.begin(), plain.end(), is_blank);
  const auto last = std::find_if_not(plain.rbegin(), plain.rend(), is_blank).base();
  return first < last ? std::string(first, last) : std::string();
}

// The date text as the forms are read: no-break spaces (recent macOS puts a narrow one before
// AM/PM) as spaces, no blanks at either end, and one space for blanks in a row. One pass: every
// event's dates are read several times a sync.
std::string clean_date_text(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  bool blank_before = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t blank_width =
        static_cast<unsigned char>(text[i]) < 0x80 ? (is_blank(text[i]) ? 1 : 0)
        : text.substr(i, 3) == "\u202f"           ? 3
        : text.substr(i, 2) == "\u00a0"           ? 2
                                                  : 0;
    if (blank_width > 0) {
      blank_before = true;
      i += blank_width;
      continue;
    }
    if (blank_before && !clean.empty()) clean += ' ';
    blank_before = false;
    clean += text[i++];
  }
  return clean;
}

// "%A, %B %d, %Y at %I:%M:%S %p" in English, as classic Outlook writes it. Written by hand: every
// occurrence of every series in the window takes two, and a formatting stream costs ten times more.
std::string format_outlook_dt(local_seconds time) {
  const local_days day = date::floor<days>(time);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss clock{time - day};
  const auto capitalised = [](std::string_view name) {
    std::string word(name);
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
  };
  const unsigned weekday = date::weekday{day}.iso_encoding();  // Monday is 1
  const int hour = static_cast<int>(clock.hours().count());
  char rest[48];
  std::snprintf(rest, sizeof rest, " %02u, %04d at %02d:%02d:%02d %s",
                static_cast<unsigned>(ymd.day()), static_cast<int>(ymd.year()),
                hour % 12 == 0 ? 12 : hour % 12, static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), hour < 12 ? "AM" : "PM");
  return capitalised(WEEKDAY_NAMES[weekday - 1]) + ", " +
         capitalised(MONTH_NAMES[static_cast<unsigned>(ymd.month()) - 1]) + rest;
}

std::optional<local_days> start_date(const OutlookEvent& record) {
  const auto start = try_parse_outlook_dt(text_or_empty(record.start_time));
  if (!start) return std::nullopt;
  return date::floor<days>(*start);
}

// ---- Series rules ----

// What bounds a series, read by us from its rule; the pattern itself is libical's to iterate.
struct SeriesRule {
  std::string pattern;  // the rule without COUNT, INTERVAL and UNTIL
  int count = 0;        // 0: no COUNT
  short interval = 1;
  std::optional<local_seconds> until;  // the last wall time the series admits, in its zone
  std::string problem;                 // why the rule cannot be read; empty when it can
};

std::string param(const Params& params, const std::string& key) {
  const auto found = params.find(key);
  return found == params.end() ? std::string() : found->second;
}

std::vector<std::string_view> comma_list(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t comma = text.find(',');
    items.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    text.remove_prefix(comma + 1);
  }
}

// Why a COUNT, INTERVAL or BYSETPOS (which may list several positions, "1,-1") cannot be used;
// empty when each is a whole number.
std::string number_problem(const Params& params) {
  for (const char* key : {"COUNT", "INTERVAL", "BYSETPOS"}) {
    const auto found = params.find(key);
    if (found == params.end()) continue;
    for (const std::string_view item : comma_list(found->second)) {
      if (!parse_integer(item)) return std::string("its ") + key + " is not a whole number";
    }
  }
  return {};
}

// Outlook writes "the second Tuesday" as BYDAY=2TU;BYSETPOS=2 (and "the last Friday" as
// BYDAY=-1FR;BYSETPOS=-1), which libical refuses. An ordinal that only repeats the one set
// position adds nothing, so the days lose their ordinals and the set position picks the day.
std::string byday_for_set_position(const std::string& byday, const std::string& set_position) {
  const auto position = parse_integer(set_position);
  if (!position) return byday;
  std::string plain;
  for (const std::string_view day : comma_list(byday)) {
    const std::string_view ordinal = day.substr(0, day.size() < 2 ? 0 : day.size() - 2);
    if (!ordinal.empty() && parse_integer(ordinal) != position) return byday;
    plain += (plain.empty() ? "" : ",") + std::string(day.substr(ordinal.size()));
  }
  return plain;
}

bool is_supported_frequency(const std::string& freq) {
  return freq == "DAILY" || freq == "WEEKLY" || freq == "MONTHLY" || freq == "YEARLY";
}

// The rule as libical is given it: without the parts that bound the walk, which are set apart.
std::string libical_pattern(const Params& params, const std::string& freq) {
  std::string pattern = "FREQ=" + freq;
  for (const auto& [key, value] : params) {
    if (key == "FREQ" || key == "COUNT" || key == "INTERVAL" || key == "UNTIL") continue;
    pattern += ";" + key + "=" +
               (key == "BYDAY" ? byday_for_set_position(value, param(params, "BYSETPOS")) : value);
  }
  return pattern;
}

SeriesRule read_series_rule(const Params& params, const SeriesClock& clock) {
  SeriesRule rule;
  rule.problem = number_problem(params);
  if (!rule.problem.empty()) return rule;
  const std::int64_t count = parse_integer(param(params, "COUNT")).value_or(0);
  const std::int64_t interval = parse_integer(param(params, "INTERVAL")).value_or(1);
  const std::string freq = ascii_upper(param(params, "FREQ"));
  const std::string until = param(params, "UNTIL");
  std::optional<SeriesTime> until_time;
  if (!is_supported_frequency(freq)) {
    rule.problem = freq.empty() ? "it has no FREQ" : "FREQ=" + freq + " is not supported";
  } else if (interval < 1) {
    rule.problem = "its INTERVAL must be 1 or more";
  } else if (interval > SHRT_MAX) {
    rule.problem = "its INTERVAL is too large";
  } else if (count < 0) {
    rule.problem = "its COUNT must not be negative";
  } else if (!until.empty() && !(until_time = read_series_time(until, clock))) {
    rule.problem = "its UNTIL is neither a date nor a date-time";
  }
  if (!rule.problem.empty()) return rule;

  // A date admits its whole day.
  if (until_time) {
    rule.until =
        until_time->wall_time + (until_time->date_only ? days{1} - seconds{1} : seconds{0});
  }
  // Past INT_MAX a count no longer bounds anything a window can reach.
  rule.count = static_cast<int>(std::min<std::int64_t>(count, INT_MAX));
  rule.interval = static_cast<short>(interval);
  rule.pattern = libical_pattern(params, freq);
  return rule;
}

// The occurrences deleted from a series (EXDATE), as wall times of its zone; a date deletes the
// occurrence of that day.
struct DeletedOccurrences {
  std::set<local_seconds> starts;
  std::set<local_days> days;
  std::string problem;  // why one of them cannot be read; empty when all can

  bool contain(local_seconds start) const {
    return starts.contains(start) || days.contains(date::floor<date::days>(start));
  }
};

DeletedOccurrences read_deleted_occurrences(const OutlookEvent& master, const SeriesClock& clock) {
  DeletedOccurrences deleted;
  if (!master.exdates) return deleted;
  for (const std::string& text : *master.exdates) {
    const auto time = read_series_time(text, clock);
    if (!time) {
      deleted.problem = "its deleted occurrence " + text + " cannot be read";
    } else if (time->date_only) {
      deleted.days.insert(date::floor<days>(time->wall_time));
    } else {
      deleted.starts.insert(time->wall_time);
    }
  }
  return deleted;
}

// ---- libical ----

// A parsed rule; libical allocates its RSCALE text and leaves freeing it to the owner.
class IcalRule {
 public:
  explicit IcalRule(const std::string& text)
      : rule_(icalrecurrencetype_from_string(text.c_str())) {}
  ~IcalRule() { icalmemory_free_buffer(rule_.rscale); }
  IcalRule(const IcalRule&) = delete;
  IcalRule& operator=(const IcalRule&) = delete;

  bool valid() const { return rule_.freq != ICAL_NO_RECURRENCE; }
  icalrecurrencetype& get() { return rule_; }

 private:
  icalrecurrencetype rule_;
};

using IcalIterator = std::unique_ptr<icalrecur_iterator, decltype(&icalrecur_iterator_free)>;

// A floating time: libical then keeps the wall time of day across daylight saving changes, as
// Outlook does for a series in its own zone.
icaltimetype to_ical(local_seconds time) {
  const local_days day = date::floor<days>(time);
  const date::year_month_day date{day};
  const date::hh_mm_ss<seconds> clock{time - day};
  icaltimetype ical = icaltime_null_time();
  ical.year = static_cast<int>(date.year());
  ical.month = static_cast<int>(static_cast<unsigned>(date.month()));
  ical.day = static_cast<int>(static_cast<unsigned>(date.day()));
  ical.hour = static_cast<int>(clock.hours().count());
  ical.minute = static_cast<int>(clock.minutes().count());
  ical.second = static_cast<int>(clock.seconds().count());
  return ical;
}

local_seconds from_ical(const icaltimetype& time) {
  const date::year_month_day day{date::year{time.year},
                                 date::month{static_cast<unsigned>(time.month)},
                                 date::day{static_cast<unsigned>(time.day)}};
  return local_days{day} + std::chrono::hours{time.hour} + std::chrono::minutes{time.minute} +
         seconds{time.second};
}

// The starts of a series (wall times of its zone) from `from` to `cutoff`, less its deleted ones.
struct Walk {
  std::vector<local_seconds> starts;
  std::string problem;  // why the series cannot be expanded; empty when it can
};

// A daily rule with no other part repeats every INTERVAL days at the series' time of day: the
// walk steps there directly, without libical, whose calendar arithmetic for each step costs more
// than the rest of an occurrence's read. COUNT counts from the series start, deleted ones included.
Walk walk_days(const SeriesRule& rule, local_seconds first, LocalTime from, local_seconds cutoff,
               const DeletedOccurrences& deleted) {
  Walk walk;
  const days step{rule.interval};
  const auto behind = (from - first).count();
  const auto step_length = std::chrono::duration_cast<LocalTime::duration>(step).count();
  std::int64_t index = behind > 0 ? (behind + step_length - 1) / step_length : 0;
  for (; rule.count == 0 || index < rule.count; ++index) {
    const local_seconds start = first + index * step;
    if (start > cutoff) break;
    if (deleted.contain(start)) continue;
    walk.starts.push_back(start);
    if (walk.starts.size() == OCCURRENCE_LIMIT) break;
  }
  return walk;
}

Walk walk_series(const SeriesRule& rule, local_seconds first, LocalTime from, local_seconds cutoff,
                 const DeletedOccurrences& deleted) {
  Walk walk;
  if (cutoff < from || first > cutoff) return walk;
  if (rule.pattern == "FREQ=DAILY") return walk_days(rule, first, from, cutoff, deleted);

  IcalRule ical(rule.pattern);
  if (!ical.valid()) {
    walk.problem = "its parts do not form a valid rule";
    return walk;
  }
  ical.get().count = rule.count;
  ical.get().interval = rule.interval;
  // libical stops at UNTIL by itself; the cut-off there also keeps a rule that never matches
  // (the 30th of February) from searching the centuries.
  ical.get().until = to_ical(cutoff);
  const IcalIterator iterator(icalrecur_iterator_new(ical.get(), to_ical(first)),
                              &icalrecur_iterator_free);
  if (!iterator) {
    walk.problem = "its parts do not form a valid rule";
    return walk;
  }
  // Without COUNT nothing before the window matters, so the walk may begin there. Should libical
  // refuse, it walks from the series start, which gives the same occurrences.
  if (rule.count == 0 && from > first) {
    icalrecur_iterator_set_start(iterator.get(), to_ical(date::ceil<seconds>(from)));
  }
  for (int step = 0; step < ITERATION_LIMIT; ++step) {
    const icaltimetype next = icalrecur_iterator_next(iterator.get());
    if (icaltime_is_null_time(next)) return walk;
    const local_seconds start = from_ical(next);
    if (start < from || deleted.contain(start)) continue;
    walk.starts.push_back(start);
    if (walk.starts.size() == OCCURRENCE_LIMIT) return walk;
  }
  walk.starts.clear();
  walk.problem = "it repeats too often before the window";
  return walk;
}

// ---- Expansion ----

constexpr std::string_view OCCURRENCE_MARK = "_occ_";

std::string occurrence_id(const std::string& master_id, local_days day) {
  const date::year_month_day ymd{day};
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return master_id + std::string(OCCURRENCE_MARK) + digits;
}

OutlookEvent make_occurrence(const OutlookEvent& master, local_seconds start, local_seconds end) {
  OutlookEvent occurrence = master;
  occurrence.id = occurrence_id(master.id_text(), date::floor<days>(start));
  occurrence.start_time = format_outlook_dt(start);
  occurrence.end_time = format_outlook_dt(end);
  occurrence.rrule.emplace();  // present and null
  occurrence.exdates.reset();
  occurrence.is_recurring = false;
  return occurrence;
}

// The occurrences of one master, or why its series cannot be read.
struct Expansion {
  std::vector<OutlookEvent> occurrences;
  std::string problem;
};

// The series repeats in its own zone, from its start there; each occurrence keeps the master's
// duration in that zone's wall time and is then given in the machine's.
Expansion expand_recurring(const OutlookEvent& master, const SyncWindow& window) {
  const auto start = try_parse_outlook_dt(text_or_empty(master.start_time));
  const auto end = try_parse_outlook_dt(text_or_empty(master.end_time));
  if (!start || !end) return {{}, "its start or end date cannot be read"};

  const SeriesClock clock = SeriesClock::of(master, *window.zone);
  const SeriesRule rule = read_series_rule(parse_rrule_params(text_or_empty(master.rrule)), clock);
  if (!rule.problem.empty()) return {{}, rule.problem};
  const DeletedOccurrences deleted = read_deleted_occurrences(master, clock);
  if (!deleted.problem.empty()) return {{}, deleted.problem};

  const local_seconds first = date::floor<seconds>(clock.to_series(*start));
  const seconds duration = date::floor<seconds>(clock.to_series(*end)) - first;
  // The walk covers the window in the series' zone, from a duration before it for an occurrence
  // that starts before the window and ends in it; the window's own rule then decides in the
  // machine's zone, where a change of offset inside that duration can move an end.
  local_seconds cutoff = date::ceil<seconds>(clock.to_series(window.end));
  if (rule.until && *rule.until < cutoff) cutoff = *rule.until;
  const LocalTime from = clock.to_series(window.start) - duration;
  const Walk walk = walk_series(rule, first, from, cutoff, deleted);
  if (!walk.problem.empty()) return {{}, walk.problem};

  Expansion expansion;
  for (const local_seconds occurrence_start : walk.starts) {
    const local_seconds machine_start = clock.to_machine(occurrence_start);
    const local_seconds machine_end = clock.to_machine(occurrence_start + duration);
    if (!overlaps_window<LocalTime>(machine_start, machine_end, window.start, window.end)) continue;
    expansion.occurrences.push_back(make_occurrence(master, machine_start, machine_end));
  }
  return expansion;
}

std::string unreadable_rule_error(const OutlookEvent& master, const std::string& problem) {
  return "The recurrence rule of '" + text_or_empty(master.subject) + "' cannot be read: " +
         text_or_empty(master.rrule) + " (" + problem + ").";
}

bool is_series_master(const OutlookEvent& record) {
  return flag(record.is_recurring) && !flag(record.is_occurrence) &&
         !text_view(record.rrule).empty();
}

// UID to master id; a later master with the same UID wins.
std::unordered_map<std::string, std::string> master_ids_by_uid(
    const std::vector<OutlookEvent>& records) {
  std::unordered_map<std::string, std::string> ids;
  for (const OutlookEvent& record : records) {
    const std::string_view uid = text_view(record.ical_uid);
    if (!uid.empty() && flag(record.is_recurring) && !flag(record.is_occurrence))
      ids[std::string(uid)] = record.id_text();
  }
  return ids;
}

// The machine's day of the generated occurrence that a concrete one replaces: the day of its
// original start (RECURRENCE-ID), or, when it has none that can be read, of its own start.
std::optional<local_days> replaced_day(const OutlookEvent& occurrence,
                                       const date::time_zone& machine) {
  const SeriesClock clock = SeriesClock::of(occurrence, machine);
  if (const auto original = read_series_time(text_or_empty(occurrence.recurrence_id), clock)) {
    return date::floor<days>(original->date_only ? original->wall_time
                                                 : clock.to_machine(original->wall_time));
  }
  return start_date(occurrence);
}

// A concrete occurrence of a known series takes the id of the generated occurrence it replaces.
OutlookEvent as_single_event(OutlookEvent single,
                             const std::unordered_map<std::string, std::string>& master_ids,
                             const date::time_zone& machine) {
  single.rrule.emplace();
  if (!flag(single.is_occurrence)) return single;
  const auto master = master_ids.find(text_or_empty(single.ical_uid));
  if (master == master_ids.end()) return single;
  if (const auto day = replaced_day(single, machine)) {
    single.id = occurrence_id(master->second, *day);
  }
  return single;
}

void put_by_id(OutlookEventMap& events, OutlookEvent record) {
  if (!record.id) return;
  std::string key = record.id_text();
  events.put(std::move(key), std::move(record));
}

}  // namespace

bool belongs_to_series(std::string_view outlook_id, std::string_view master_id) {
  return outlook_id.starts_with(master_id) &&
         (outlook_id.size() == master_id.size() ||
          outlook_id.substr(master_id.size()).starts_with(OCCURRENCE_MARK));
}

SyncWindow window_around(std::chrono::system_clock::time_point now, const date::time_zone& zone,
                         int days_back, int days_ahead) {
  const LocalTime local_now = zone.to_local(date::floor<std::chrono::microseconds>(now));
  return {local_now - days{days_back}, local_now + days{days_ahead}, &zone};
}

void OutlookEventMap::put(std::string key, OutlookEvent record) {
  const auto [position, inserted] = positions_.try_emplace(key, entries_.size());
  if (inserted) {
    entries_.emplace_back(std::move(key), std::move(record));
  } else {
    entries_[position->second].second = std::move(record);
  }
}

void OutlookEventMap::reserve(std::size_t count) {
  entries_.reserve(count);
  positions_.reserve(count);
}

const OutlookEvent* OutlookEventMap::find(const std::string& key) const {
  const auto position = positions_.find(key);
  return position == positions_.end() ? nullptr : &entries_[position->second].second;
}

Params parse_rrule_params(std::string_view rule) {
  Params params;
  while (!rule.empty()) {
    const std::size_t semicolon = rule.find(';');
    const std::string_view piece = rule.substr(0, semicolon);
    rule.remove_prefix(semicolon == std::string_view::npos ? rule.size() : semicolon + 1);
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    params[ascii_upper(std::string(piece.substr(0, equals)))] =
        std::string(piece.substr(equals + 1));
  }
  return params;
}

std::optional<local_seconds> try_parse_outlook_dt(std::string_view text) {
  const std::string cleaned = clean_date_text(text);
  for (const auto read : {read_named_form, read_numeric_form, read_iso_like_form}) {
    if (const std::optional<DateFields> fields = read(cleaned)) {
      if (const auto time = local_time_of(*fields)) return time;
    }
  }
  return std::nullopt;
}

bool classic_event_in_window(const OutlookEvent& record, LocalTime from, LocalTime to) {
  const auto start = try_parse_outlook_dt(text_or_empty(record.start_time));
  const auto end = try_parse_outlook_dt(text_or_empty(record.end_time));
  return !start || !end || overlaps_window<LocalTime>(*start, *end, from, to);
}

local_seconds parse_outlook_dt(std::string_view text) {
  const auto time = try_parse_outlook_dt(text);
  if (!time) throw AppError("Cannot parse: " + trimmed_date_text(text));
  return *time;
}

// Concrete occurrences are settled first, since the generated occurrences they replace are
// dropped as each series is expanded; everything then goes into the map in the records' order.
// The records are settled where they stand and the map is sized once: a read holds thousands of
// records, and every further array of them, or a map grown by doubling, adds to the run's peak.
ExpandedRead expand_recurring_series(std::vector<OutlookEvent> records, const SyncWindow& window,
                                     const LogFunction& log) {
  const auto master_ids = master_ids_by_uid(records);
  std::unordered_set<std::string> replaced_ids;  // concrete occurrences' ids: their twins' ids
  // A record that is no master stays no master (its flags are kept and its rule can only become
  // empty), so the loops below still pass it by.
  std::size_t single_count = 0;
  for (OutlookEvent& record : records) {
    if (is_series_master(record)) continue;
    record = as_single_event(std::move(record), master_ids, *window.zone);
    if (flag(record.is_occurrence)) replaced_ids.insert(record.id_text());
    ++single_count;
  }

  ExpandedRead read;
  std::unordered_set<std::string> unreadable_ids;
  std::vector<std::vector<OutlookEvent>> expansions;  // one per master, in the records' order
  std::size_t occurrence_count = 0;
  for (const OutlookEvent& master : records) {
    if (!is_series_master(master)) continue;
    Expansion expansion = expand_recurring(master, window);
    if (!expansion.problem.empty()) {
      read.unreadable_series.push_back({master.id_text(), text_or_empty(master.subject),
                                        unreadable_rule_error(master, expansion.problem)});
      unreadable_ids.insert(master.id_text());
    }
    std::erase_if(expansion.occurrences, [&replaced_ids](const OutlookEvent& occurrence) {
      return replaced_ids.contains(occurrence.id_text());
    });
    if (log && !expansion.occurrences.empty()) {
      log("Expanded recurring '" + text_or_empty(master.subject) + "' into " +
          std::to_string(expansion.occurrences.size()) + " occurrence(s)");
    }
    occurrence_count += expansion.occurrences.size();
    expansions.push_back(std::move(expansion.occurrences));
  }

  const auto of_unreadable_series = [&](const OutlookEvent& single) {
    if (unreadable_ids.empty() || !flag(single.is_occurrence)) return false;
    const auto master = master_ids.find(text_or_empty(single.ical_uid));
    return master != master_ids.end() && unreadable_ids.contains(master->second);
  };
  read.events.reserve(single_count + occurrence_count);
  auto next_expansion = expansions.begin();
  for (OutlookEvent& record : records) {
    if (is_series_master(record)) {
      for (OutlookEvent& occurrence : *next_expansion++) {
        put_by_id(read.events, std::move(occurrence));
      }
    } else if (!of_unreadable_series(record) &&
               classic_event_in_window(record, window.start, window.end)) {
      put_by_id(read.events, std::move(record));
    }
  }
  return read;
}

}  // namespace tavrin
