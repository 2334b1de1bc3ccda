// What a sync's two expensive parts cost on their own, as the yardsticks of the benchmark: the
// Google inserts sent by a minimal client over one kept-alive connection, and the classic Outlook
// read the backend makes, run and timed outside the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/sim_home.h"

namespace tavrin::bench {

using Seconds = std::chrono::duration<double>;

struct RawWrites {
  Seconds time;
  Seconds cpu;  // the client's own
};

// Inserts every body (a Google event as JSON text) into `calendar_id`, one after the other on one
// connection, with sendUpdates=none as the backend sends them; throws std::runtime_error when an
// insert is refused.
RawWrites time_raw_inserts(const std::string& base_url, const std::string& access_token,
                         const std::string& calendar_id, const std::vector<std::string>& bodies);

// The window read and the series read of a classic job's sync, through the backend's own Outlook
// reader: only the time the osascript runs take is counted, not the parsing of their output.
Seconds time_raw_outlook_read(const test::SimHome& home, std::int64_t calendar_id, int days_back,
                              int days_ahead);

}  // namespace tavrin::bench
