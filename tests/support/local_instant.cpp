/*
 * Converts local calendar fields to a system_clock instant through std::mktime, which applies the
 * process's time zone.
 */
#include "support/local_instant.h"

#include <ctime>

namespace tavrin::test {

std::chrono::system_clock::time_point local_instant(int year, int month, int day, int hour,
                                                    int minute, int second) {
  std::tm fields{};
  fields.tm_year = year - 1900;
  fields.tm_mon = month - 1;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // Lets mktime decide whether daylight saving applies; 0 would put summer times an hour off.
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

}  // namespace tavrin::test
