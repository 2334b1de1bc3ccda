// The AppleScript scripts sent to classic Outlook, and how one is sent: the calendar listing, and
// the event read in two phases (an inventory of ids and modification dates, then the full rows of
// chosen index ranges). Every script answers rows in the form that classic_rows reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
class ProcessRunner;
}

namespace tavrin::classic_scripts {

// No arguments. A row per calendar: id, name, event count, account address.
const std::string& calendar_listing();

// Arguments: calendar id, first date and the date after the last as YYYY-MM-DD, and "series" or
// "window". Five rows: the ids of all the calendar's events in element order (an id's position,
// from 1, is its index); the window's ids and their modification dates; the series records' ids
// and their modification dates (empty lists for "window").
const std::string& window_inventory();
inline constexpr const char* kWithSeries = "series";
inline constexpr const char* kWithoutSeries = "window";

// Arguments: calendar id, then pairs of first and last index (at most kMaxRangeLength events each,
// at most kMaxRangesPerRun pairs). A sixteen-field event row per event of the ranges, in index
// order. An index beyond the calendar's events fails the script.
const std::string& event_rows();
inline constexpr std::size_t kMaxRangeLength = 100;
inline constexpr std::size_t kMaxRangesPerRun = 10;

// Runs `script` through osascript with `arguments` handed to its run handler, within 120 seconds.
// Answers the trimmed standard output; throws AppError "AppleScript error: " + the trimmed
// standard error on a non-zero exit, and the runner's AppError when it cannot run or times out.
std::string run(ProcessRunner& runner, std::string_view script,
                const std::vector<std::string>& arguments);

}  // namespace tavrin::classic_scripts
