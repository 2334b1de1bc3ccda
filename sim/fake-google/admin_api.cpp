/*
 * Registers the routes with which a test prepares and steers the fake service, and turns their
 * JSON bodies into calls on the shared targets. A handler reads and checks its body before it
 * touches a target, so a body refused here changes nothing. Refusals are thrown as AppError with
 * status 400, while successes answer JSON, often just an "ok" member. The targets are held by
 * reference and must outlive the routes.
 */
#include "admin_api.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "calendar_store.h"
#include "events_api.h"
#include "fault_rules.h"
#include "oauth_server.h"
#include "request_log.h"
#include "routes.h"
#include "util/app_error.h"

namespace fake_google {
namespace {

using nlohmann::ordered_json;

FakeResponse admin_answer(const ordered_json& body, int status = 200) {
  return {status, "application/json", body.dump() + "\n", {}};
}

FakeResponse done() { return admin_answer({{"ok", true}}); }

// An empty body is read as {}, so a route reports a missing member in its own words and not as
// broken JSON. Arrays, numbers and other values that are not objects are refused, because the
// callers look members up by name.
ordered_json admin_body(const FakeRequest& request) {
  try {
    const auto body = ordered_json::parse(request.body.empty() ? "{}" : request.body);
    if (!body.is_object()) throw tavrin::AppError("The body must be a JSON object.", 400);
    return body;
  } catch (const ordered_json::parse_error&) {
    throw tavrin::AppError("The body is not JSON.", 400);
  }
}

std::string required_text(const ordered_json& body, const char* name) {
  // The order matters: [] on a const JSON object needs the member to exist, and get<std::string>()
  // needs it to be text.
  if (!body.contains(name) || !body[name].is_string() || body[name].get<std::string>().empty()) {
    throw tavrin::AppError(std::string("The member \"") + name + "\" must be a non-empty text.", 400);
  }
  return body[name].get<std::string>();
}

// A missing member and an explicit null both mean "not given". A member that is present must still
// be non-empty text, so "" is refused with 400 instead of being taken as absent.
std::optional<std::string> optional_text(const ordered_json& body, const char* name) {
  if (!body.contains(name) || body[name].is_null()) return std::nullopt;
  return required_text(body, name);
}

// Only "id" is required. The summary falls back to the id, and the time zone and access role keep
// the defaults that CalendarSeed starts with.
CalendarSeed calendar_seed(const ordered_json& entry) {
  CalendarSeed seed;
  seed.id = required_text(entry, "id");
  seed.summary = entry.value("summary", seed.id);
  seed.primary = entry.value("primary", false);
  seed.time_zone = entry.value("time_zone", seed.time_zone);
  seed.access_role = entry.value("access_role", seed.access_role);
  return seed;
}

FakeResponse add_account(const AdminTargets& targets, const FakeRequest& request) {
  const auto body = admin_body(request);
  const std::string email = required_text(body, "email");
  std::vector<CalendarSeed> seeds;
  // The calendar entries are all read before the account is added, so one bad entry does not leave
  // a half-seeded account behind.
  for (const auto& entry : body.value("calendars", ordered_json::array())) {
    seeds.push_back(calendar_seed(entry));
  }
  targets.oauth.add_account(email);
  for (const auto& seed : seeds) targets.calendars.grant(email, seed);
  return admin_answer({{"email", email}, {"calendars", targets.calendars.calendar_list(email)}});
}

FakeResponse choose_next_sign_in(const AdminTargets& targets, const FakeRequest& request) {
  const auto body = admin_body(request);
  const bool refuse = body.value("refuse", false);
  const auto email = optional_text(body, "email");
  // {"refuse": false} alone is rejected like an empty body, since it would choose nothing.
  if (!email && !refuse) throw tavrin::AppError("Give \"email\" or \"refuse\": true.", 400);
  targets.oauth.choose_next_sign_in(email, refuse);
  return done();
}

// Members left out take the defaults of RateLimitSettings, not the values now in force, so a
// request replaces the whole quota.
RateLimitSettings rate_limit_settings(const ordered_json& body) {
  RateLimitSettings settings;
  settings.limit = body.value("limit", settings.limit);
  settings.window = std::chrono::milliseconds(body.value("window_ms", settings.window.count()));
  settings.refusal_status = body.value("status", settings.refusal_status);
  // The window is checked even when the limit is 0: {"limit": 0} passes if the default window is
  // positive, but {"limit": 0, "window_ms": 0} is refused.
  if (settings.limit < 0 || settings.window.count() <= 0 ||
      (settings.refusal_status != 403 && settings.refusal_status != 429)) {
    throw tavrin::AppError(
        "A quota needs a \"limit\" of 0 (none) or more, a positive \"window_ms\" and a "
        "\"status\" of 403 or 429.",
        400);
  }
  return settings;
}

// A rule needs both a count and an effect. {"count": 2, "delay_ms": 50} is accepted; {"count": 2}
// is refused because it would do nothing, and {"status": 503} because it does not say how often.
FaultRule fault_rule(const ordered_json& body) {
  FaultRule rule;
  rule.method = optional_text(body, "method");
  rule.path_contains = optional_text(body, "path_contains");
  rule.body_contains = optional_text(body, "body_contains");
  if (body.contains("status") && !body["status"].is_null()) {
    rule.status = body["status"].get<int>();
    if (*rule.status < 400 || *rule.status > 599) {
      throw tavrin::AppError("A fault's status must be from 400 to 599.", 400);
    }
  }
  rule.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
  rule.drop_answer = body.value("drop_answer", false);
  rule.reason = body.value("reason", "");
  rule.message = body.value("message", "");
  // The integer test comes first, so 1.5 is refused and not cut down to 1.
  if (!body.contains("count") || !body["count"].is_number_integer() || body["count"].get<int>() < 1) {
    throw tavrin::AppError("A fault needs a \"count\" of 1 or more.", 400);
  }
  rule.count = body["count"].get<int>();
  if (!rule.status && rule.delay.count() <= 0 && !rule.drop_answer) {
    throw tavrin::AppError("A fault needs a \"status\", a \"delay_ms\" or \"drop_answer\".",
                           400);
  }
  return rule;
}

// The positions follow the capture groups of the patterns in add_event_routes: group 0 is the
// calendar, group 1 the event. event_of therefore suits only routes built on the longer pattern;
// at() throws when the group is absent.
std::string calendar_of(const FakeRequest& request) { return request.path_params.at(0); }
std::string event_of(const FakeRequest& request) { return request.path_params.at(1); }

void add_event_routes(Routes& routes, const AdminTargets& targets) {
  const std::string events = "/_sim/calendars/([^/]+)/events";
  const std::string event = events + "/([^/]+)";
  // The handlers copy this pointer and do not capture `targets`, a reference to a parameter that
  // is gone once add_admin_routes returns.
  CalendarStore* const calendars = &targets.calendars;
  routes.add("GET", events, [calendars](const FakeRequest& request) {
    return admin_answer(calendars->all_events(calendar_of(request)));
  }, Surface::admin);
  routes.add("POST", events, [calendars](const FakeRequest& request) {
    return admin_answer(
        calendars->insert_event(Actor::admin(), calendar_of(request), admin_body(request)));
  }, Surface::admin);
  routes.add("PUT", event, [calendars](const FakeRequest& request) {
    return admin_answer(calendars->update_event(Actor::admin(), calendar_of(request),
                                               event_of(request), admin_body(request), {}));
  }, Surface::admin);
  routes.add("PATCH", event, [calendars](const FakeRequest& request) {
    return admin_answer(calendars->patch_event(Actor::admin(), calendar_of(request),
                                              event_of(request), admin_body(request), {}));
  }, Surface::admin);
  routes.add("DELETE", event, [calendars](const FakeRequest& request) {
    // Only the exact value "true" purges; any other value, or no parameter, takes the ordinary
    // deletion.
    if (request.query_value("purge") == "true") {
      calendars->purge_event(calendar_of(request), event_of(request));
    } else {
      calendars->delete_event(Actor::admin(), calendar_of(request), event_of(request), {});
    }
    return done();
  }, Surface::admin);
}

}  // namespace

// Each handler here keeps its own copy of `targets`, but the struct holds references, so the
// copies share the same objects.
void add_admin_routes(Routes& routes, AdminTargets targets) {
  routes.add("POST", "/_sim/accounts", [targets](const FakeRequest& request) {
    return add_account(targets, request);
  }, Surface::admin);
  routes.add("POST", "/_sim/next-sign-in", [targets](const FakeRequest& request) {
    return choose_next_sign_in(targets, request);
  }, Surface::admin);
  routes.add("POST", "/_sim/revoke", [targets](const FakeRequest& request) {
    targets.oauth.revoke_account(required_text(admin_body(request), "email"));
    return done();
  }, Surface::admin);
  routes.add("POST", "/_sim/token-lifetime", [targets](const FakeRequest& request) {
    // The default of -1 makes a missing member fail the same test as a negative one, while 0 is a
    // valid lifetime.
    const auto seconds = admin_body(request).value("seconds", -1);
    if (seconds < 0) throw tavrin::AppError("\"seconds\" must be 0 or more.", 400);
    targets.oauth.set_access_token_lifetime(std::chrono::seconds(seconds));
    return done();
  }, Surface::admin);
  routes.add("POST", "/_sim/page-size", [targets](const FakeRequest& request) {
    const auto largest = admin_body(request).value("max", -1);
    if (largest < 0) throw tavrin::AppError("\"max\" must be 0 (no limit) or more.", 400);
    // The captured struct is const inside the handler, but that does not extend to what its
    // references point at, so the shared knobs can be changed.
    targets.knobs.max_page_size = largest;
    return done();
  }, Surface::admin);
  routes.add("POST", "/_sim/quota", [targets](const FakeRequest& request) {
    targets.knobs.rate_limit.configure(rate_limit_settings(admin_body(request)));
    return done();
  }, Surface::admin);
  routes.add("GET", "/_sim/requests", [targets](const FakeRequest&) {
    return admin_answer(targets.log.entries());
  }, Surface::admin);
  routes.add("DELETE", "/_sim/requests", [targets](const FakeRequest&) {
    targets.log.clear();
    return done();
  }, Surface::admin);
  routes.add("POST", "/_sim/faults", [targets](const FakeRequest& request) {
    targets.faults.add(fault_rule(admin_body(request)));
    return done();
  }, Surface::admin);
  routes.add("DELETE", "/_sim/faults", [targets](const FakeRequest&) {
    targets.faults.clear();
    return done();
  }, Surface::admin);
  routes.add("GET", "/_sim/credentials", [targets](const FakeRequest&) {
    const auto& client = targets.oauth.client();
    return admin_answer(
        {{"installed",
          {{"client_id", client.client_id},
           {"project_id", "fake-google"},
           {"auth_uri", targets.base_url + "/o/oauth2/auth"},
           {"token_uri", targets.base_url + "/token"},
           {"auth_provider_x509_cert_url", targets.base_url + "/oauth2/v1/certs"},
           {"client_secret", client.client_secret},
           {"redirect_uris", {"http://localhost"}}}}});
  }, Surface::admin);
  add_event_routes(routes, targets);
}

}  // namespace fake_google
