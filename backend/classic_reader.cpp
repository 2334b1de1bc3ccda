#include "classic_reader.h"

#include <algorithm>
#include <future>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <date/date.h>

#include "classic_rows.h"
#include "classic_scripts.h"
#include "outlook_row_store.h"
#include "recurrence.h"
#include "util/app_error.h"

namespace tavrin {
namespace {

// The modification date is the only sign of a change this reader goes by, and Outlook does not
// always move it: an attendee's reply changes an event's iCalendar text, and a changed occurrence
// of a series can be edited without its master, while their dates stay as they were. Every row is
// therefore fetched again on a calendar's first read in this process and whenever its last full
// read is a day old, so that a change the date does not show reaches the read within a day.
constexpr auto kFullReadInterval = std::chrono::hours(24);

constexpr int kAttempts = 3;
// Merging two ranges saves the second one's two Apple events (its properties and its iCalendar
// texts) at the price of fetching the events between them: worth it for a few.
constexpr std::size_t kLargestMergedGap = 4;

constexpr const char* kKeptChanging =
    "Outlook's calendar kept changing while it was read. Try again in a moment.";

// Thrown inside a read when the calendar changed between two of its Apple events, so that it
// starts again from the inventory; `failure` is what the read throws if that was its last attempt.
struct CalendarChanged {
  AppError failure;
};

CalendarChanged calendar_changed() { return {AppError::unavailable(kKeptChanging)}; }

// Indexes into the calendar's element list, from 1, both included.
struct Range {
  std::size_t first = 0;
  std::size_t last = 0;
};

// Ranges of at most kMaxRangeLength events that cover `indexes`, near ones merged.
std::vector<Range> ranges_covering(std::vector<std::size_t> indexes) {
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  std::vector<Range> ranges;
  for (const std::size_t index : indexes) {
    if (!ranges.empty() && index - ranges.back().last <= kLargestMergedGap + 1 &&
        index - ranges.back().first < classic_scripts::kMaxRangeLength) {
      ranges.back().last = index;
    } else {
      ranges.push_back({index, index});
    }
  }
  return ranges;
}

// The ranges of one event_rows run.
std::span<const Range> run_ranges(const std::vector<Range>& ranges, std::size_t run) {
  const std::size_t first = run * classic_scripts::kMaxRangesPerRun;
  return std::span(ranges).subspan(first,
                                   std::min(classic_scripts::kMaxRangesPerRun, ranges.size() - first));
}

std::vector<std::string> rows_arguments(std::int64_t calendar_id, std::span<const Range> ranges) {
  std::vector<std::string> arguments{std::to_string(calendar_id)};
  for (const Range& range : ranges) {
    arguments.push_back(std::to_string(range.first));
    arguments.push_back(std::to_string(range.last));
  }
  return arguments;
}

using StoredRows = std::unordered_map<std::string_view, const StoredOutlookRow*>;

StoredRows by_id(const std::vector<StoredOutlookRow>& rows) {
  StoredRows found;
  found.reserve(rows.size());
  for (const StoredOutlookRow& row : rows) found.emplace(row.outlook_id, &row);
  return found;
}

// The kept row of `id` when it is the version the inventory lists. A kept row that cannot be read
// is no loss: the event is fetched again, and the new row replaces it.
std::optional<OutlookEvent> kept_event(const StoredRows& stored, std::string_view id,
                                       std::string_view modified) {
  const auto found = stored.find(id);
  if (found == stored.end() || found->second->modified != modified) return std::nullopt;
  try {
    return classic_rows::parse_event_row(found->second->row);
  } catch (const AppError&) {
    return std::nullopt;
  }
}

// Ordered by their start text, ties kept in Outlook's order. The order is found on positions and
// the records then moved into place cycle by cycle, each once and with no second vector: sorting
// the records themselves moves every one of them many times.
std::vector<OutlookEvent> in_start_order(std::vector<OutlookEvent> events) {
  std::vector<std::size_t> source(events.size());  // where the record for each place comes from
  std::iota(source.begin(), source.end(), std::size_t{0});
  std::stable_sort(source.begin(), source.end(), [&events](std::size_t a, std::size_t b) {
    return *events[a].start_time < *events[b].start_time;
  });
  for (std::size_t start = 0; start < events.size(); ++start) {
    if (source[start] == start) continue;
    OutlookEvent first = std::move(events[start]);
    std::size_t place = start;
    while (source[place] != start) {
      const std::size_t from = source[place];
      events[place] = std::move(events[from]);
      source[place] = place;
      place = from;
    }
    events[place] = std::move(first);
    source[place] = place;
  }
  return events;
}

// Outlook selects whole days; the window's own bounds are applied here.
std::vector<OutlookEvent> within(std::vector<OutlookEvent> events, LocalTime start, LocalTime end) {
  std::erase_if(events, [start, end](const OutlookEvent& event) {
    return !classic_event_in_window(event, start, end);
  });
  return events;
}

// What one attempt has learned so far, all pointing into its inventory. Each wanted id has a
// slot, the window's first and then the series': the window's slots become the read's events
// as they stand, so that no record is allocated or moved one by one on its way there.
struct Collected {
  std::vector<OutlookEvent> events;  // a fetched id's slot stays empty until its row comes
  std::unordered_map<std::string_view, std::size_t> slot_of;
  std::vector<std::size_t> indexes_to_fetch;
  std::vector<FetchedOutlookRow> fetched;
};

// Takes one event_rows answer apart: every row must be the event the inventory has at its index.
void take_rows(std::string_view answer, std::span<const Range> ranges,
               const classic_rows::Inventory& inventory, Collected& collected) {
  const std::vector<std::string_view> rows = classic_rows::split_rows(answer);
  std::size_t expected = 0;
  for (const Range& range : ranges) expected += range.last - range.first + 1;
  if (rows.size() != expected) throw calendar_changed();
  std::size_t row_number = 0;
  for (const Range& range : ranges) {
    for (std::size_t index = range.first; index <= range.last; ++index) {
      const std::string_view row = rows[row_number++];
      const std::string& id = inventory.calendar_ids[index - 1];
      const auto slot = collected.slot_of.find(id);
      classic_rows::KeyedEvent read;
      if (slot == collected.slot_of.end()) {
        // A row between two wanted ones is only checked and kept, not read whole.
        read.key = classic_rows::event_row_key(row, row_number);
      } else {
        read = classic_rows::parse_keyed_event_row(row, row_number);
      }
      if (read.key.id != id) throw calendar_changed();
      if (slot != collected.slot_of.end()) collected.events[slot->second] = std::move(read.event);
      collected.fetched.push_back({id, std::move(read.key.modified), row});
    }
  }
}

}  // namespace

ClassicReader::ClassicReader(ProcessRunner& runner, OutlookRowStore* store, Clock clock)
    : runner_(runner),
      store_(store),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

ClassicReader::Read ClassicReader::read(std::int64_t calendar_id, LocalTime start, LocalTime end,
                                        bool with_series) {
  const auto now = clock_();
  const bool full = store_ == nullptr || needs_full_read(calendar_id, now);
  std::optional<AppError> failure;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      Read read = read_once(calendar_id, start, end, with_series, full);
      if (full) note_full_read(calendar_id, now);
      return read;
    } catch (CalendarChanged& changed) {
      failure = std::move(changed.failure);
    }
  }
  throw *failure;
}

ClassicReader::Read ClassicReader::read_once(std::int64_t calendar_id, LocalTime start,
                                             LocalTime end, bool with_series, bool full) {
  const classic_rows::Inventory inventory = classic_rows::parse_inventory(classic_scripts::run(
      runner_, classic_scripts::window_inventory(),
      {std::to_string(calendar_id), iso_wall_date(date::floor<date::days>(start)),
       iso_wall_date(date::floor<date::days>(end) + date::days(1)),
       with_series ? classic_scripts::kWithSeries : classic_scripts::kWithoutSeries}));
  if (inventory.window_ids.size() != inventory.window_dates.size() ||
      inventory.series_ids.size() != inventory.series_dates.size()) {
    throw calendar_changed();
  }
  std::unordered_map<std::string_view, std::size_t> index_of;
  index_of.reserve(inventory.calendar_ids.size());
  for (std::size_t i = 0; i < inventory.calendar_ids.size(); ++i) {
    index_of.emplace(inventory.calendar_ids[i], i + 1);
  }

  const std::vector<StoredOutlookRow> stored =
      full ? std::vector<StoredOutlookRow>() : store_->outlook_rows(calendar_id);
  const StoredRows stored_by_id = by_id(stored);
  Collected collected;
  const std::size_t wanted_count = inventory.window_ids.size() + inventory.series_ids.size();
  collected.events.reserve(wanted_count);
  collected.slot_of.reserve(wanted_count);
  const auto take = [&](const std::string& id, const std::string& modified) {
    if (!collected.slot_of.emplace(id, collected.events.size()).second) return;
    const auto index = index_of.find(id);
    if (index == index_of.end()) throw calendar_changed();
    if (std::optional<OutlookEvent> event = kept_event(stored_by_id, id, modified)) {
      collected.events.push_back(std::move(*event));
    } else {
      collected.events.emplace_back();
      collected.indexes_to_fetch.push_back(index->second);
    }
  };
  for (std::size_t i = 0; i < inventory.window_ids.size(); ++i) {
    take(inventory.window_ids[i], inventory.window_dates[i]);
  }
  const std::size_t window_slots = collected.events.size();
  for (std::size_t i = 0; i < inventory.series_ids.size(); ++i) {
    take(inventory.series_ids[i], inventory.series_dates[i]);
  }

  // Each run's answer is taken apart while Outlook answers the next; one run at a time is sent.
  const std::vector<Range> ranges = ranges_covering(std::move(collected.indexes_to_fetch));
  const std::size_t run_count =
      (ranges.size() + classic_scripts::kMaxRangesPerRun - 1) / classic_scripts::kMaxRangesPerRun;
  const auto send = [this, calendar_id](std::span<const Range> run) {
    return std::async(std::launch::async,
                      [this, arguments = rows_arguments(calendar_id, run)] {
                        return classic_scripts::run(runner_, classic_scripts::event_rows(),
                                                    arguments);
                      });
  };
  std::vector<std::string> answers;  // the fetched rows point into them until they are stored
  answers.reserve(run_count);
  std::future<std::string> next;
  if (run_count > 0) next = send(run_ranges(ranges, 0));
  for (std::size_t run = 0; run < run_count; ++run) {
    try {
      answers.push_back(next.get());
    } catch (const AppError& error) {
      throw CalendarChanged{error};
    }
    if (run + 1 < run_count) next = send(run_ranges(ranges, run + 1));
    take_rows(answers.back(), run_ranges(ranges, run), inventory, collected);
  }

  Read read;
  for (const std::string& id : inventory.series_ids) {
    read.series.push_back(collected.events[collected.slot_of.at(id)]);
  }
  collected.events.resize(window_slots);
  read.events = in_start_order(within(std::move(collected.events), start, end));

  if (store_) {
    OutlookRowChanges changes{full, std::move(collected.fetched), {}};
    for (const StoredOutlookRow& row : stored) {
      if (!index_of.contains(row.outlook_id)) changes.gone.push_back(row.outlook_id);
    }
    // An unchanged calendar writes nothing, so its reads never wait for the database's write lock.
    if (full || !changes.fetched.empty() || !changes.gone.empty()) {
      store_->save_outlook_rows(calendar_id, changes);
    }
  }
  return read;
}

bool ClassicReader::needs_full_read(std::int64_t calendar_id,
                                    std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto last = last_full_reads_.find(calendar_id);
  return last == last_full_reads_.end() || now - last->second >= kFullReadInterval;
}

void ClassicReader::note_full_read(std::int64_t calendar_id,
                                   std::chrono::system_clock::time_point when) {
  std::lock_guard lock(mutex_);
  last_full_reads_[calendar_id] = when;
}

}  // namespace tavrin
