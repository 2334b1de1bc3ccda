/*
 * Does date arithmetic and date formatting on local wall time, without any time zone conversion
 * after the clock is read. A date is held as a single count of seconds; each setter for year,
 * month or day splits it into parts, swaps one part and puts it together again. An impossible day
 * therefore rolls over at once, and the order in which a caller uses the setters can change the
 * result.
 */
#include "applescript_date.h"

#include <time.h>

#include <cstdio>

namespace macsim {
namespace {

using namespace std::chrono;

// Indexed by weekday::c_encoding(), where Sunday is 0.
constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kNarrowNoBreakSpace = "\u202f";

}  // namespace

LocalTime local_now() {
  const time_t now = ::time(nullptr);
  tm parts{};
  ::localtime_r(&now, &parts);
  // tm counts years from 1900 and months from 0, hence the two corrections.
  return local_days{year{parts.tm_year + 1900} / month{static_cast<unsigned>(parts.tm_mon + 1)} /
                    parts.tm_mday} +
         hours{parts.tm_hour} + minutes{parts.tm_min} + seconds{parts.tm_sec};
}

void AppleScriptDate::rebuild(int year, unsigned month, int day) {
  const local_days midnight = floor<days>(value_);
  const auto time_of_day = value_ - midnight;
  // Counting days on from the first of the month makes any day number work: April 31 is April 1
  // plus 30 days, so May 1, and day 0 is one day before the first.
  const local_days first{std::chrono::year{year} / std::chrono::month{month} / 1};
  value_ = first + days{day - 1} + time_of_day;
}

AppleScriptDate::Parts AppleScriptDate::parts() const {
  const year_month_day date{floor<days>(value_)};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
          static_cast<int>(static_cast<unsigned>(date.day()))};
}

void AppleScriptDate::set_year(int year) {
  const Parts now = parts();
  rebuild(year, now.month, now.day);
}

void AppleScriptDate::set_month(unsigned month) {
  const Parts now = parts();
  rebuild(now.year, month, now.day);
}

void AppleScriptDate::set_day(int day) {
  const Parts now = parts();
  rebuild(now.year, now.month, day);
}

void AppleScriptDate::set_time_of_day(seconds since_midnight) {
  // The seconds are not limited to one day: 90000 gives 1:00 on the following day.
  value_ = floor<days>(value_) + since_midnight;
}

std::string date_text(LocalTime value, ClockStyle style) {
  const local_days day = floor<days>(value);
  const year_month_day date{day};
  const hh_mm_ss time{value - day};
  const unsigned weekday = std::chrono::weekday{day}.c_encoding();
  const auto hour = static_cast<unsigned>(time.hours().count());

  char text[128];
  if (style == ClockStyle::twenty_four_hour) {
    std::snprintf(text, sizeof text, "%s, %s %u, %d at %02u:%02u:%02u", kWeekdays[weekday],
                  kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<unsigned>(date.day()),
                  static_cast<int>(date.year()), hour, static_cast<unsigned>(time.minutes().count()),
                  static_cast<unsigned>(time.seconds().count()));
  } else {
    // Hours 0 and 12 both leave remainder 0 and are shown as 12: hour 0 gives 12 AM, 12 gives 12
    // PM and 13 gives 1 PM.
    std::snprintf(text, sizeof text, "%s, %s %u, %d at %u:%02u:%02u%s%s", kWeekdays[weekday],
                  kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<unsigned>(date.day()),
                  static_cast<int>(date.year()), hour % 12 == 0 ? 12 : hour % 12,
                  static_cast<unsigned>(time.minutes().count()),
                  static_cast<unsigned>(time.seconds().count()), kNarrowNoBreakSpace,
                  hour < 12 ? "AM" : "PM");
  }
  return text;
}

}  // namespace macsim
