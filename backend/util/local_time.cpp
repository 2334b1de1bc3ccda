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

namespace {

// `value` as `width` decimal digits, zero-padded, written by hand: every event's dates are written
// several times a sync, and printf's parsing of its format costs more than the digits.
char* put_digits(char* out, unsigned value, int width) {
  for (int position = width - 1; position >= 0; --position) {
    out[position] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "YYYY-MM-DD"; years outside 0 to 9999 have no such form and come out as printf writes them.
std::string date_text(const date::year_month_day& date) {
  const int year = static_cast<int>(date.year());
  char text[16];
  if (year < 0 || year > 9999) {
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()));
    return text;
  }
  char* out = put_digits(text, static_cast<unsigned>(year), 4);
  *out++ = '-';
  out = put_digits(out, static_cast<unsigned>(date.month()), 2);
  *out++ = '-';
  out = put_digits(out, static_cast<unsigned>(date.day()), 2);
  return std::string(text, out);
}

}  // namespace

std::string iso_wall_time(date::local_seconds time) {
  const date::local_days day = date::floor<date::days>(time);
  const date::hh_mm_ss clock{time - day};
  char text[9];
  char* out = text;
  *out++ = 'T';
  out = put_digits(out, static_cast<unsigned>(clock.hours().count()), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<unsigned>(clock.minutes().count()), 2);
  *out++ = ':';
  out = put_digits(out, static_cast<unsigned>(clock.seconds().count()), 2);
  return date_text(date::year_month_day{day}).append(text, out);
}

std::string iso_wall_date(date::local_days day) { return date_text(date::year_month_day{day}); }

}  // namespace tavrin
