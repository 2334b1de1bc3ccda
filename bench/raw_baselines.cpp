/*
 * Runs the classic reader against the simulated Mac through TimedRunner, which times each program
 * and keeps the event row answers. read() reports the program time of one read, and
 * row_parse_cpu() later parses the kept answers again, so it needs earlier reads to have anything
 * to measure.
 */
#include "raw_baselines.h"

#include <algorithm>

#include "classic_rows.h"
#include "classic_scripts.h"
#include "platform/time_zone.h"
#include "recurrence.h"
#include "thread_cpu.h"

namespace tavrin::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Odd, so that there is a true middle: index 7 / 2 = 3, the fourth smallest of seven.
constexpr int PARSES = 7;

// The script an osascript request runs: the text after "-e".
bool runs_script(const ProcessRequest& request, const std::string& script) {
  const auto& arguments = request.arguments;
  const auto flag = std::find(arguments.begin(), arguments.end(), "-e");
  // A closing "-e" has no text after it, so that is ruled out before the dereference.
  return flag != arguments.end() && std::next(flag) != arguments.end() && *std::next(flag) == script;
}

}  // namespace

ProcessResult RawOutlookReader::TimedRunner::run(const ProcessRequest& request) {
  const auto started = Clock::now();
  ProcessResult result = mac_.run(request);
  spent += Clock::now() - started;
  if (result.exit_status == 0 && runs_script(request, classic_scripts::event_rows())) {
    row_answers.push_back(result.standard_output);
  }
  return result;
}

RawOutlookReader::RawOutlookReader(const test::SimHome& home)
    : runner_(home), rows_(folder_ / "sync.db"), reader_(runner_, &rows_) {}

Seconds RawOutlookReader::read(std::int64_t calendar_id, int days_back, int days_ahead) {
  const SyncWindow window =
      window_around(std::chrono::system_clock::now(), local_time_zone(), days_back, days_ahead);
  // spent grows over all reads, so only the difference belongs to this one.
  const Seconds before = runner_.spent;
  reader_.read(calendar_id, window.start, window.end, /*with_series=*/true);
  return runner_.spent - before;
}

Seconds RawOutlookReader::row_parse_cpu() const {
  std::vector<Seconds> parses;
  for (int parse = 0; parse < PARSES; ++parse) {
    const Seconds before = thread_cpu_time();
    for (const std::string& answer : runner_.row_answers) {
      // The answer as the reader takes it, without osascript's closing line break.
      const std::string_view text(answer);
      // For an answer of line breaks alone the search gives npos, and npos + 1 wraps to 0, which
      // leaves an empty text.
      classic_rows::parse_event_rows(text.substr(0, text.find_last_not_of("\r\n") + 1));
    }
    parses.push_back(thread_cpu_time() - before);
  }
  std::nth_element(parses.begin(), parses.begin() + PARSES / 2, parses.end());
  return parses[PARSES / 2];
}

}  // namespace tavrin::bench
