// The local HTTP API of the backend service: every endpoint besides the frame's own /health,
// /logs and /logs/path. The API keeps no state of its own; each endpoint calls the service state
// (sync lock, runs, sign-in), the configuration store, the database, Outlook, the Google account
// manager and the calendar view cache.
#pragma once

#include <string_view>

namespace tavrin {

class ApiState;
class HttpFrame;
class OutlookCalendar;
class OutlookWindowSource;
struct SyncPair;

// Declares the endpoints on `frame`, in the order the service has always declared them.
void add_api_endpoints(HttpFrame& frame, ApiState& state, OutlookCalendar& outlook,
                       OutlookWindowSource& outlook_window);

// The body of POST /sync-pairs as a job: missing members take their defaults, unknown ones are
// ignored, integers may be given as decimal text. An empty or null `id` is left empty. Throws
// AppError (422) naming every member that cannot be read as its type.
SyncPair parse_sync_pair_payload(std::string_view body);

}  // namespace tavrin
