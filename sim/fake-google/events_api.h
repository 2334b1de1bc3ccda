// The Calendar API v3 surface of the fake: users/me/calendarList and the events collection
// (list, get, insert, update, patch, delete, move) with Google's parameters, paging, ETag headers and
// the Bearer check. Parameters Google knows but this fake does not implement are refused with
// a 400 that says so, rather than answered differently from Google.
#pragma once

#include <atomic>

#include "user_rate_limit.h"

namespace fake_google {

class CalendarStore;
class OAuthServer;
class Routes;

// Knobs of the API surface that the admin API turns.
struct ApiKnobs {
  // When above 0, no listing page holds more items, whatever maxResults asks: Google too may
  // answer short pages, so clients must follow nextPageToken.
  std::atomic<int> max_page_size{0};
  // Every Calendar request of an authenticated user counts against it.
  UserRateLimit rate_limit;
};

void add_calendar_routes(Routes& routes, const OAuthServer& oauth, CalendarStore& calendars,
                         ApiKnobs& knobs);

}  // namespace fake_google
