// The errors of the fake Google service in Google's own shapes: the Calendar and userinfo APIs
// answer {"error": {"code", "message", "errors": [{"domain", "reason", "message", ...}],
// "status"}}, the token endpoint answers {"error", "error_description"}.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "util/app_error.h"

namespace fake_google {

// An error of the Calendar or userinfo API. `location_type` and `location` name the offending
// parameter or header when Google names one ("parameter"/"timeMax", "header"/"If-Match").
class GoogleApiError : public tavrin::AppError {
 public:
  GoogleApiError(int status, std::string domain, std::string reason, const std::string& message,
                 std::string location_type = {}, std::string location = {});

  const std::string& domain() const { return domain_; }
  const std::string& reason() const { return reason_; }
  const std::string& location_type() const { return location_type_; }
  const std::string& location() const { return location_; }
  // The message of the single `errors` item when Google words it apart from the top one.
  const std::string& item_message() const { return item_message_; }
  GoogleApiError& with_item_message(std::string message);
  // Seconds after which the request may succeed, sent as Retry-After.
  const std::optional<std::chrono::seconds>& retry_after() const { return retry_after_; }
  GoogleApiError& with_retry_after(std::chrono::seconds wait);

 private:
  std::string domain_;
  std::string reason_;
  std::string location_type_;
  std::string location_;
  std::string item_message_;
  std::optional<std::chrono::seconds> retry_after_;
};

// An error of the token or revocation endpoint: `error` is the OAuth error code.
class OAuthError : public tavrin::AppError {
 public:
  OAuthError(int status, std::string error, const std::string& description);
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// The errors Google documents for the Calendar API, with its reasons and messages.
GoogleApiError bad_request(const std::string& message, const std::string& parameter = {});
GoogleApiError required_field(const std::string& message);
GoogleApiError parse_error();
GoogleApiError time_range_empty(const std::string& parameter);
GoogleApiError missing_credentials();
GoogleApiError invalid_credentials();
GoogleApiError insufficient_scopes();
GoogleApiError writer_access_required();
GoogleApiError not_found();
GoogleApiError duplicate_id();
GoogleApiError already_deleted();
GoogleApiError precondition_failed();
// The per-user quota is used up: 403 userRateLimitExceeded, or 429 rateLimitExceeded, which also
// says after how long a slot frees.
GoogleApiError user_rate_limit_exceeded(int status, std::chrono::seconds free_in);
// What this fake does not implement: a loud 400 rather than a silently different answer.
GoogleApiError unsupported_by_fake(const std::string& what);

// A generic error for `status` as a fault rule asks for it; `reason` and `message` may be empty
// to take the usual ones for that status.
GoogleApiError error_for_status(int status, const std::string& reason = {},
                                const std::string& message = {});

// The google.rpc status name Google puts beside an HTTP status ("NOT_FOUND" for 404).
std::string rpc_status_name(int status);

nlohmann::ordered_json api_error_body(const GoogleApiError& error);
nlohmann::ordered_json oauth_error_body(const OAuthError& error);

}  // namespace fake_google
