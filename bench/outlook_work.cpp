/*
 * Adds up the log lines written after a meter is made: the constructor notes the log's size in
 * bytes, and each call of spent() reads from that same offset to the end.
 */
#include "outlook_work.h"

#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrin::bench {
namespace {

// A log that cannot be sized, such as one not yet written, counts from byte 0.
std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code missing;
  const std::uintmax_t size = std::filesystem::file_size(file, missing);
  return missing ? 0 : size;
}

}  // namespace

OutlookWorkMeter::OutlookWorkMeter(const test::SimHome& home)
    : log_(home.path() / ".macsim/apple-events.jsonl"), start_(size_of(log_)) {}

OutlookWork OutlookWorkMeter::spent() const {
  OutlookWork work;
  std::ifstream lines(log_);
  lines.seekg(static_cast<std::streamoff>(start_));
  for (std::string line; std::getline(lines, line);) {
    // Unparsable text yields a discarded value, which is not an object and so reaches the throw
    // below.
    const nlohmann::json run = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!run.is_object() || !run.contains("apple_events") || !run.contains("elapsed_ms")) {
      throw std::runtime_error("unreadable line in " + log_.string() + ": " + line);
    }
    ++work.runs;
    work.apple_events += run.at("apple_events").get<std::int64_t>();
    work.time += std::chrono::duration<double, std::milli>(run.at("elapsed_ms").get<double>());
  }
  return work;
}

}  // namespace tavrin::bench
