#include "util/local_time.h"

#include <cstdio>
#include <ctime>

#include <date/tz.h>

#include "platform/time_zone.h"

namespace tavrin {

// strftime rather than the date library's streams: log lines and stamps are written for every
// event of a sync.
std::string format_local_time(std::chrono::system_clock::time_point instant, const char* format) {
  const date::local_seconds local =
      local_time_zone().to_local(std::chrono::floor<std::chrono::seconds>(instant));
  const date::local_days day = date::floor<date::days>(local);
  const date::year_month_day date{day};
  const date::hh_mm_ss clock{local - day};
  std::tm fields{};
  fields.tm_year = static_cast<int>(date.year()) - 1900;
  fields.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  fields.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  fields.tm_hour = static_cast<int>(clock.hours().count());
  fields.tm_min = static_cast<int>(clock.minutes().count());
  fields.tm_sec = static_cast<int>(clock.seconds().count());
  fields.tm_wday = static_cast<int>(date::weekday(day).c_encoding());
  fields.tm_yday = static_cast<int>((day - date::local_days(date.year() / date::January / 1)).count());
  fields.tm_isdst = -1;
  char text[128];
  return std::string(text, std::strftime(text, sizeof text, format, &fields));
}

std::string iso_wall_time(date::local_seconds time) {
  const date::local_days day = date::floor<date::days>(time);
  const date::year_month_day date{day};
  const date::hh_mm_ss clock{time - day};
  char text[24];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::string iso_wall_date(date::local_days day) {
  const date::year_month_day date{day};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return text;
}

}  // namespace tavrin
