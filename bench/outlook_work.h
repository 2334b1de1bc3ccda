// What the simulated Mac's Outlook was asked to do: the line the simulated osascript appends to
// $HOME/.macsim/apple-events.jsonl for every run that addresses Outlook, added up from a point on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "support/sim_home.h"

namespace tavrin::bench {

struct OutlookWork {
  int runs = 0;
  std::int64_t apple_events = 0;
  // Outlook's time: the runs' wall times, the cost charged per Apple event included.
  std::chrono::duration<double> time{0};
};

// Counts from its making on: what the simulated Outlook did after it.
class OutlookWorkMeter {
 public:
  explicit OutlookWorkMeter(const test::SimHome& home);

  // The runs logged since the meter was made; throws std::runtime_error on a line it cannot read.
  OutlookWork spent() const;

 private:
  std::filesystem::path log_;
  std::uintmax_t start_;
};

}  // namespace tavrin::bench
