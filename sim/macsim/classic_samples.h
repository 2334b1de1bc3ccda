// Sample classic Outlook calendars for a simulated home, with dates relative to the day the home
// is made: single, all-day, private and location-less events, attendees with quoted names, roles
// and answers, and daily, weekly and monthly series with changed, moved and deleted occurrences,
// one of them in another zone than the Mac's.
#pragma once

#include <chrono>
#include <string>

#include "classic_outlook.h"

namespace macsim {

// `zone` is the TZID the events' iCalendar texts carry (the simulated Mac's time zone).
ClassicOutlook sample_classic_outlook(std::chrono::local_days today, const std::string& zone);

}  // namespace macsim
