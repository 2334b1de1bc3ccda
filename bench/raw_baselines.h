// What a sync's Outlook read costs on its own, as the yardsticks of the benchmark: the backend's
// own classic reader, run outside the backend with a row store of its own as the backend keeps
// one, timed by its osascript runs alone; and the CPU of parsing the event rows those runs bring.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "classic_reader.h"
#include "support/sim_home.h"
#include "support/temp_dir.h"
#include "sync_db.h"

namespace tavrin::bench {

using Seconds = std::chrono::duration<double>;

class RawOutlookReader {
 public:
  explicit RawOutlookReader(const test::SimHome& home);

  // The read a job's sync makes of the window around now, series included: every row the first
  // time, then those of new and changed events. Answers the time its osascript runs took.
  Seconds read(std::int64_t calendar_id, int days_back, int days_ahead);
  // The CPU of parsing the event rows that the reads so far fetched, and nothing else: the median
  // of a few parses.
  Seconds row_parse_cpu() const;

 private:
  // Forwards to the simulated Mac, adds up the time the programs took and keeps the answers of
  // the event rows script.
  class TimedRunner final : public ProcessRunner {
   public:
    explicit TimedRunner(const test::SimHome& home) : mac_(home) {}
    ProcessResult run(const ProcessRequest& request) override;

    test::SimulatedMacRunner mac_;
    Seconds spent{0};
    std::vector<std::string> row_answers;
  };

  TimedRunner runner_;
  test::TempDir folder_;
  SyncDB rows_;
  ClassicReader reader_;
};

}  // namespace tavrin::bench
