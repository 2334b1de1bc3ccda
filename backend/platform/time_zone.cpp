#include "platform/time_zone.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <date/tz.h>

namespace tavrin {
namespace {

constexpr std::string_view kZoneinfoMarker = "/zoneinfo/";
constexpr const char* kFallbackZone = "America/Chicago";

struct AbbreviatedZone {
  std::string_view abbreviation;
  const char* zone;
};

constexpr AbbreviatedZone kAbbreviatedZones[] = {
    {"CST", "America/Chicago"},     {"CDT", "America/Chicago"},   {"EST", "America/New_York"},
    {"EDT", "America/New_York"},    {"MST", "America/Denver"},    {"MDT", "America/Denver"},
    {"PST", "America/Los_Angeles"}, {"PDT", "America/Los_Angeles"}, {"AKST", "America/Anchorage"},
    {"AKDT", "America/Anchorage"},  {"HST", "Pacific/Honolulu"},  {"UTC", "UTC"},
    {"GMT", "UTC"},
};

std::optional<std::string> after_zoneinfo(std::string_view path) {
  const auto marker = path.rfind(kZoneinfoMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(marker + kZoneinfoMarker.size()));
}

std::optional<std::string> zone_of_tz_variable(std::string_view tz) {
  if (tz.starts_with(':')) tz.remove_prefix(1);
  std::string name = after_zoneinfo(tz).value_or(std::string(tz));
  if (name.empty() || !find_time_zone(name)) return std::nullopt;
  return name;
}

const char* zone_of_abbreviation(std::string_view abbreviation) {
  for (const AbbreviatedZone& entry : kAbbreviatedZones) {
    if (entry.abbreviation == abbreviation) return entry.zone;
  }
  return nullptr;
}

// The zone TZ names, else the one the /etc/localtime link names.
std::optional<std::string> zone_named_by_setting(const TimeZoneClues& clues) {
  if (clues.tz_variable) {
    if (auto zone = zone_of_tz_variable(*clues.tz_variable)) return zone;
  }
  if (clues.localtime_link) {
    if (auto zone = after_zoneinfo(*clues.localtime_link); zone && !zone->empty()) return zone;
  }
  return std::nullopt;
}

// The zone a TZ text names, or null. Log lines ask on every line, and a lookup of a text that
// names no zone throws, so the answer for the last text is kept (per thread: no lock needed).
const date::time_zone* zone_named_by(const char* tz) {
  thread_local std::optional<std::string> last_text;
  thread_local const date::time_zone* last_zone = nullptr;
  if (last_text != tz) {
    const std::optional<std::string> name = zone_of_tz_variable(tz);
    last_zone = name ? find_time_zone(*name) : nullptr;
    last_text = tz;
  }
  return last_zone;
}

// The system setting, or UTC, as the C library counts, on a machine that has none.
const date::time_zone& current_system_zone() {
  try {
    return *date::current_zone();
  } catch (const std::exception&) {
    return *date::locate_zone("UTC");
  }
}

// current_system_zone resolves the /etc/localtime link whole (realpath) on every call, and every
// time stamp asks: its answer is kept while the link points where it pointed, and the link is
// read again at most once a second (per thread: no lock needed). A machine without the link is
// asked every time.
const date::time_zone& system_zone() {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point checked_at;
  thread_local std::filesystem::path last_target;
  thread_local const date::time_zone* last_zone = nullptr;
  const Clock::time_point now = Clock::now();
  if (last_zone && now - checked_at < std::chrono::seconds(1)) return *last_zone;
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink("/etc/localtime", error);
  if (error) {
    last_zone = nullptr;
    return current_system_zone();
  }
  if (!last_zone || target != last_target) {
    last_zone = &current_system_zone();
    last_target = target;
  }
  checked_at = now;
  return *last_zone;
}

}  // namespace

const date::time_zone* find_time_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string iana_timezone_from(const TimeZoneClues& clues) {
  if (auto zone = zone_named_by_setting(clues)) return *zone;
  for (const std::string& abbreviation : {clues.standard_abbreviation, clues.daylight_abbreviation}) {
    if (const char* zone = zone_of_abbreviation(abbreviation)) return zone;
  }
  return kFallbackZone;
}

std::string local_iana_timezone() {
  using Clock = std::chrono::steady_clock;
  // Every Google write asks: the answer is kept while TZ says the same, and found again at most
  // once a second (per thread: no lock needed).
  thread_local std::optional<std::optional<std::string>> answered_for;  // the TZ it was found with
  thread_local Clock::time_point answered_at;
  thread_local std::string answer;
  const char* tz = std::getenv("TZ");
  std::optional<std::string> tz_variable = tz ? std::optional<std::string>(tz) : std::nullopt;
  const Clock::time_point now = Clock::now();
  if (answered_for == tz_variable && now - answered_at < std::chrono::seconds(1)) return answer;
  TimeZoneClues clues;
  clues.tz_variable = tz_variable;
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/etc/localtime", error);
  if (!error) clues.localtime_link = target.string();
  if (auto zone = zone_named_by_setting(clues)) {
    answer = std::move(*zone);
  } else {
    // Abbreviations need tzset, which reads the zone file again.
    ::tzset();
    clues.standard_abbreviation = ::tzname[0] ? ::tzname[0] : "";
    clues.daylight_abbreviation = ::tzname[1] ? ::tzname[1] : "";
    answer = iana_timezone_from(clues);
  }
  answered_for = std::move(tz_variable);
  answered_at = now;
  return answer;
}

const date::time_zone& local_time_zone() {
  if (const char* tz = std::getenv("TZ")) {
    if (const date::time_zone* zone = zone_named_by(tz)) return *zone;
  }
  return system_zone();
}

}  // namespace tavrin
