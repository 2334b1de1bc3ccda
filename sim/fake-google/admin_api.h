// The admin surface of the fake (/_sim/…, no authentication): seeds accounts and calendars,
// steers the next sign-in, revokes tokens, changes events behind the client's back, injects
// failures and latency, and answers the request log and a credentials.json for its own address.
#pragma once

#include <string>

namespace fake_google {

class CalendarStore;
class FaultRules;
class OAuthServer;
class RequestLog;
class Routes;
struct ApiKnobs;

struct AdminTargets {
  OAuthServer& oauth;
  CalendarStore& calendars;
  FaultRules& faults;
  RequestLog& log;
  ApiKnobs& knobs;
  const std::string& base_url;  // known once the server is bound
};

void add_admin_routes(Routes& routes, AdminTargets targets);

}  // namespace fake_google
