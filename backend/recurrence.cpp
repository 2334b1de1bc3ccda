#include "recurrence.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <memory>
#include <set>
#include <sstream>

#include <date/tz.h>
#include <libical/ical.h>

#include "util/app_error.h"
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

constexpr const char* OUTLOOK_DATE_FORMAT = "%A, %B %d, %Y at %I:%M:%S %p";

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

std::string collapse_blanks(const std::string& text) {
  std::string collapsed;
  bool in_blanks = false;
  for (const char c : text) {
    if (is_blank(c)) {
      in_blanks = true;
      continue;
    }
    if (in_blanks) collapsed += ' ';
    in_blanks = false;
    collapsed += c;
  }
  return collapsed;
}

std::string format_outlook_dt(local_seconds time) {
  return date::format(OUTLOOK_DATE_FORMAT, time);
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
  std::optional<local_seconds> until;  // the last wall time the series admits
  std::string problem;                 // why the series cannot be expanded; empty when it can
};

std::string param(const Params& params, const std::string& key) {
  const auto found = params.find(key);
  return found == params.end() ? std::string() : found->second;
}

[[noreturn]] void throw_not_a_number(const std::string& subject, const std::string& key,
                                     const std::string& value) {
  throw AppError("The recurrence rule of '" + subject + "' has a " + key +
                 " that is not a whole number: " + value + ".");
}

std::int64_t whole_number(const Params& params, const std::string& key, std::int64_t fallback,
                          const std::string& subject) {
  const auto found = params.find(key);
  if (found == params.end()) return fallback;
  const auto value = parse_integer(found->second);
  if (!value) throw_not_a_number(subject, key, found->second);
  return *value;
}

// BYSETPOS may list several positions ("1,-1"); each must be a whole number.
void check_set_positions(const Params& params, const std::string& subject) {
  const auto found = params.find("BYSETPOS");
  if (found == params.end()) return;
  std::string_view rest = found->second;
  while (true) {
    const std::size_t comma = rest.find(',');
    if (!parse_integer(rest.substr(0, comma)))
      throw_not_a_number(subject, "BYSETPOS", found->second);
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

template <typename Time>
std::optional<Time> parse_exactly(std::string_view text, const char* format) {
  std::istringstream in{std::string(text)};
  Time time{};
  in >> date::parse(format, time);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return time;
}

// A date admits its whole day; a date-time with "Z" is an instant, seen as the wall time of
// `zone` at that instant (so across a daylight saving change the offset of that day applies).
std::optional<local_seconds> read_until(std::string_view value, const date::time_zone& zone) {
  const bool utc = value.ends_with('Z');
  if (utc) value.remove_suffix(1);
  if (value.size() == 8 && !utc) {
    const auto day = parse_exactly<local_days>(value, "%Y%m%d");
    if (day) return *day + days{1} - seconds{1};
  } else if (value.size() == 15) {
    const auto time = parse_exactly<local_seconds>(value, "%Y%m%dT%H%M%S");
    if (time && utc) return zone.to_local(date::sys_seconds{time->time_since_epoch()});
    if (time) return *time;
  }
  return std::nullopt;
}

bool is_supported_frequency(const std::string& freq) {
  return freq == "DAILY" || freq == "WEEKLY" || freq == "MONTHLY" || freq == "YEARLY";
}

// Throws AppError for a COUNT, INTERVAL or BYSETPOS that is not a whole number.
SeriesRule read_series_rule(const Params& params, const std::string& subject,
                            const date::time_zone& zone) {
  SeriesRule rule;
  const std::int64_t count = whole_number(params, "COUNT", 0, subject);
  const std::int64_t interval = whole_number(params, "INTERVAL", 1, subject);
  check_set_positions(params, subject);
  const std::string freq = ascii_upper(param(params, "FREQ"));
  const std::string until = param(params, "UNTIL");
  if (!is_supported_frequency(freq)) {
    rule.problem = freq.empty() ? "its rule has no FREQ" : "FREQ=" + freq + " is not supported";
  } else if (interval < 1) {
    rule.problem = "INTERVAL must be 1 or more";
  } else if (interval > SHRT_MAX) {
    rule.problem = "INTERVAL is too large";
  } else if (count < 0) {
    rule.problem = "COUNT must not be negative";
  } else if (!until.empty() && !(rule.until = read_until(until, zone))) {
    rule.problem = "UNTIL is neither a date nor a date-time";
  }
  if (!rule.problem.empty()) return rule;

  // Past INT_MAX a count no longer bounds anything a window can reach.
  rule.count = static_cast<int>(std::min<std::int64_t>(count, INT_MAX));
  rule.interval = static_cast<short>(interval);
  rule.pattern = "FREQ=" + freq;
  for (const auto& [key, value] : params) {
    if (key != "FREQ" && key != "COUNT" && key != "INTERVAL" && key != "UNTIL") {
      rule.pattern += ";" + key + "=" + value;
    }
  }
  return rule;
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
// Outlook does for a series in the user's zone.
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

// The starts of a series from the window start to the cut-off, one day after the window end or
// the series' UNTIL, whichever comes first.
struct Walk {
  std::vector<local_seconds> starts;
  std::string problem;  // why the series cannot be expanded; empty when it can
};

Walk walk_series(const SeriesRule& rule, local_seconds first, const SyncWindow& window) {
  Walk walk;
  local_seconds cutoff = date::floor<seconds>(window.end + days{1});
  if (rule.until && *rule.until < cutoff) cutoff = *rule.until;
  if (cutoff < window.start || first > cutoff) return walk;

  IcalRule ical(rule.pattern);
  if (!ical.valid()) {
    walk.problem = "its recurrence rule is not valid";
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
    walk.problem = "its recurrence rule is not valid";
    return walk;
  }
  // Without COUNT nothing before the window matters, so the walk may begin there. Should libical
  // refuse, it walks from the series start, which gives the same occurrences.
  if (rule.count == 0 && window.start > first) {
    icalrecur_iterator_set_start(iterator.get(), to_ical(date::ceil<seconds>(window.start)));
  }
  for (int step = 0; step < ITERATION_LIMIT; ++step) {
    const icaltimetype next = icalrecur_iterator_next(iterator.get());
    if (icaltime_is_null_time(next)) return walk;
    const local_seconds start = from_ical(next);
    if (start < window.start) continue;
    walk.starts.push_back(start);
    if (walk.starts.size() == OCCURRENCE_LIMIT) return walk;
  }
  walk.starts.clear();
  walk.problem = "it repeats too often before the window";
  return walk;
}

// ---- Expansion ----

std::string occurrence_id(const std::string& master_id, local_days day) {
  return master_id + "_occ_" + date::format("%Y%m%d", day);
}

OutlookEvent make_occurrence(const OutlookEvent& master, local_seconds start, seconds duration) {
  OutlookEvent occurrence = master;
  occurrence.id = occurrence_id(master.id_text(), date::floor<days>(start));
  occurrence.start_time = format_outlook_dt(start);
  occurrence.end_time = format_outlook_dt(start + duration);
  occurrence.rrule.emplace();  // present and null
  occurrence.is_recurring = false;
  return occurrence;
}

// The occurrences of one master, or the master itself with the reason it stays unexpanded.
struct Expansion {
  std::vector<OutlookEvent> records;
  std::string unexpanded_reason;
};

Expansion expand_recurring(const OutlookEvent& master, const SyncWindow& window) {
  const auto unexpanded = [&master](std::string reason) {
    return Expansion{{master}, std::move(reason)};
  };
  const auto start = try_parse_outlook_dt(text_or_empty(master.start_time));
  const auto end = try_parse_outlook_dt(text_or_empty(master.end_time));
  if (!start || !end) return unexpanded("its start or end date cannot be read");

  const SeriesRule rule = read_series_rule(parse_rrule_params(text_or_empty(master.rrule)),
                                           text_or_empty(master.subject), *window.zone);
  if (!rule.problem.empty()) return unexpanded(rule.problem);
  const Walk walk = walk_series(rule, *start, window);
  if (!walk.problem.empty()) return unexpanded(walk.problem);

  Expansion expansion;
  for (const local_seconds occurrence_start : walk.starts) {
    expansion.records.push_back(make_occurrence(master, occurrence_start, *end - *start));
  }
  return expansion;
}

// The dates of the concrete (changed) occurrences that Outlook reports on their own, by UID and
// by subject.
struct OccurrenceIndex {
  std::set<std::pair<std::string, local_days>> by_uid;
  std::set<std::pair<std::string, local_days>> by_subject;
};

OccurrenceIndex build_occurrence_index(const std::vector<OutlookEvent>& records) {
  OccurrenceIndex index;
  for (const OutlookEvent& record : records) {
    if (!flag(record.is_occurrence)) continue;
    const auto day = start_date(record);
    if (!day) continue;
    const std::string uid = text_or_empty(record.ical_uid);
    if (!uid.empty()) index.by_uid.emplace(uid, *day);
    index.by_subject.emplace(text_or_empty(record.subject), *day);
  }
  return index;
}

// Drops what a concrete occurrence of the same date replaces: one of the same series (by UID), or
// of any series with the same title. A record whose start cannot be read is kept.
std::vector<OutlookEvent> filter_expanded(std::vector<OutlookEvent> records,
                                          const OutlookEvent& master,
                                          const OccurrenceIndex& index) {
  const std::string uid = text_or_empty(master.ical_uid);
  const std::string subject = text_or_empty(master.subject);
  std::erase_if(records, [&](const OutlookEvent& record) {
    const auto day = start_date(record);
    if (!day) return false;
    return (!uid.empty() && index.by_uid.contains({uid, *day})) ||
           index.by_subject.contains({subject, *day});
  });
  return records;
}

bool is_series_master(const OutlookEvent& record) {
  return flag(record.is_recurring) && !flag(record.is_occurrence) &&
         !text_or_empty(record.rrule).empty();
}

// UID to master id; a later master with the same UID wins.
std::unordered_map<std::string, std::string> master_ids_by_uid(
    const std::vector<OutlookEvent>& records) {
  std::unordered_map<std::string, std::string> ids;
  for (const OutlookEvent& record : records) {
    const std::string uid = text_or_empty(record.ical_uid);
    if (!uid.empty() && flag(record.is_recurring) && !flag(record.is_occurrence))
      ids[uid] = record.id_text();
  }
  return ids;
}

OutlookEvent as_single_event(const OutlookEvent& record,
                             const std::unordered_map<std::string, std::string>& master_ids) {
  OutlookEvent single = record;
  single.rrule.emplace();
  if (!flag(single.is_occurrence)) return single;
  const auto day = start_date(single);
  const auto master = master_ids.find(text_or_empty(single.ical_uid));
  if (day && master != master_ids.end()) single.id = occurrence_id(master->second, *day);
  return single;
}

std::vector<OutlookEvent> expand_master(const OutlookEvent& master, const SyncWindow& window,
                                        const OccurrenceIndex& index, const LogFunction& log) {
  Expansion expansion = expand_recurring(master, window);
  std::vector<OutlookEvent> kept = filter_expanded(std::move(expansion.records), master, index);
  if (!log) return kept;
  const std::string subject = text_or_empty(master.subject);
  if (!expansion.unexpanded_reason.empty()) {
    log("Recurring '" + subject + "' kept as a single event: " + expansion.unexpanded_reason);
  } else if (!kept.empty()) {
    log("Expanded recurring '" + subject + "' into " + std::to_string(kept.size()) +
        " occurrence(s)");
  }
  return kept;
}

}  // namespace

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
  const std::string cleaned = collapse_blanks(trimmed_date_text(text));
  for (const auto read : {read_named_form, read_numeric_form, read_iso_like_form}) {
    if (const std::optional<DateFields> fields = read(cleaned)) {
      if (const auto time = local_time_of(*fields)) return time;
    }
  }
  return std::nullopt;
}

local_seconds parse_outlook_dt(std::string_view text) {
  const auto time = try_parse_outlook_dt(text);
  if (!time) throw AppError("Cannot parse: " + trimmed_date_text(text));
  return *time;
}

OutlookEventMap expand_recurring_series(const std::vector<OutlookEvent>& records,
                                        const SyncWindow& window, const LogFunction& log) {
  const OccurrenceIndex index = build_occurrence_index(records);
  const auto master_ids = master_ids_by_uid(records);
  OutlookEventMap result;
  const auto append = [&result](OutlookEvent record) {
    if (!record.id) return;
    std::string key = record.id_text();
    result.put(std::move(key), std::move(record));
  };
  for (const OutlookEvent& record : records) {
    if (!is_series_master(record)) {
      append(as_single_event(record, master_ids));
      continue;
    }
    for (OutlookEvent& kept : expand_master(record, window, index, log)) append(std::move(kept));
  }
  return result;
}

}  // namespace tavrin
