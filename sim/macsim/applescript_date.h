// AppleScript's dates as the simulated Mac's osascript handles them: a date whose properties are
// set one at a time and roll over the way AppleScript's do, and the text a date becomes when a
// script turns it into text.
#pragma once

#include <chrono>
#include <string>

namespace macsim {

// Local wall time of the simulated Mac.
using LocalTime = std::chrono::local_seconds;

// The machine's local time now: AppleScript's "current date" unless the state sets one.
LocalTime local_now();

// Setting the day, month or year keeps the other parts and rolls an impossible date over into the
// next month, as AppleScript does: setting the month of January 31 to April gives May 1.
class AppleScriptDate {
 public:
  explicit AppleScriptDate(LocalTime value) : value_(value) {}

  void set_year(int year);
  void set_month(unsigned month);  // 1 to 12
  void set_day(int day);  // 0 is the last day of the month before, 32 a day of the next
  void set_time_of_day(std::chrono::seconds since_midnight);

  LocalTime value() const { return value_; }

 private:
  struct Parts {
    int year;
    unsigned month;
    int day;
  };
  Parts parts() const;
  void rebuild(int year, unsigned month, int day);

  LocalTime value_;
};

// Whether the simulated Mac shows times on a 24-hour clock (System Settings > General > Date & Time).
enum class ClockStyle { twelve_hour, twenty_four_hour };

// "Monday, January 5, 2026 at 9:00:00 AM" with the narrow no-break space (U+202F) that recent
// macOS puts before AM and PM, or "Monday, January 5, 2026 at 09:00:00" on a 24-hour clock.
std::string date_text(LocalTime value, ClockStyle style);

}  // namespace macsim
