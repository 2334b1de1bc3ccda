/*
 * Builds the service's errors as exception objects and turns them into JSON bodies. Small factory
 * functions fix the status, domain, reason and wording of a GoogleApiError. The server catches
 * what a route handler throws, recognises this type and passes it to api_error_body(), while it
 * sends the retry time as a header, not in the body. error_for_status() covers injected faults and
 * unexpected failures, where little more than a status may be known. OAuth errors have a type and
 * a flatter body of their own.
 */
#include "google_errors.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace fake_google {

// The message goes both to AppError and to item_message_, so the top-level text and the one in the
// errors item are equal until with_item_message() replaces the second.
GoogleApiError::GoogleApiError(int status, std::string domain, std::string reason,
                               const std::string& message, std::string location_type,
                               std::string location)
    : AppError(message, status),
      domain_(std::move(domain)),
      reason_(std::move(reason)),
      location_type_(std::move(location_type)),
      location_(std::move(location)),
      item_message_(message) {}

GoogleApiError& GoogleApiError::with_item_message(std::string message) {
  item_message_ = std::move(message);
  return *this;
}

GoogleApiError& GoogleApiError::with_retry_after(std::chrono::seconds wait) {
  retry_after_ = wait;
  return *this;
}

OAuthError::OAuthError(int status, std::string error, const std::string& description)
    : AppError(description, status), error_(std::move(error)) {}

GoogleApiError bad_request(const std::string& message, const std::string& parameter) {
  // Without a parameter both location fields stay empty, and api_error_body() then leaves them out
  // of the item.
  if (parameter.empty()) return {400, "global", "invalid", message};
  return {400, "global", "invalid", message, "parameter", parameter};
}

GoogleApiError required_field(const std::string& message) {
  return {400, "global", "required", message};
}

GoogleApiError parse_error() { return {400, "global", "parseError", "Parse Error"}; }

GoogleApiError time_range_empty(const std::string& parameter) {
  if (parameter.empty()) {
    return {400, "calendar", "timeRangeEmpty", "The specified time range is empty."};
  }
  return {400, "calendar", "timeRangeEmpty", "The specified time range is empty.", "parameter",
          parameter};
}

GoogleApiError missing_credentials() {
  // with_item_message() returns a reference to this temporary; returning by value copies the error
  // before the temporary is destroyed.
  return GoogleApiError{401, "global", "required",
          "Request is missing required authentication credential. Expected OAuth 2 access token, "
          "login cookie or other valid authentication credential. See "
          "https://developers.google.com/identity/sign-in/web/devconsole-project.",
          "header", "Authorization"}
      .with_item_message("Login Required.");
}

GoogleApiError invalid_credentials() {
  return GoogleApiError{401, "global", "authError",
          "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
          "cookie or other valid authentication credential. See "
          "https://developers.google.com/identity/sign-in/web/devconsole-project.",
          "header", "Authorization"}
      .with_item_message("Invalid Credentials");
}

GoogleApiError insufficient_scopes() {
  return GoogleApiError{403, "global", "insufficientPermissions",
                        "Request had insufficient authentication scopes."}
      .with_item_message("Insufficient Permission");
}

GoogleApiError writer_access_required() {
  return {403, "calendar", "requiredAccessLevel",
          "You need to have writer access to this calendar."};
}

GoogleApiError not_found() { return {404, "global", "notFound", "Not Found"}; }

GoogleApiError duplicate_id() {
  return {409, "global", "duplicate", "The requested identifier already exists."};
}

GoogleApiError already_deleted() { return {410, "global", "deleted", "Resource has been deleted"}; }

GoogleApiError precondition_failed() {
  return {412, "global", "conditionNotMet", "Precondition Failed", "header", "If-Match"};
}

GoogleApiError user_rate_limit_exceeded(int status, std::chrono::seconds free_in) {
  // Any status but 429 gives the 403 form, which carries no retry time, so free_in is ignored
  // there.
  if (status != 429) return {403, "usageLimits", "userRateLimitExceeded", "User Rate Limit Exceeded"};
  GoogleApiError error{429, "usageLimits", "rateLimitExceeded", "Rate Limit Exceeded"};
  // At least one second is announced: a free_in of 0 would otherwise tell the client to retry at
  // once.
  error.with_retry_after(std::max(free_in, std::chrono::seconds(1)));
  return error;
}

GoogleApiError unsupported_by_fake(const std::string& what) {
  return {400, "global", "invalid", what + " is not supported by the fake Google service."};
}

GoogleApiError error_for_status(int status, const std::string& reason, const std::string& message) {
  struct Usual {
    int status;
    const char* domain;
    const char* reason;
    const char* message;
  };
  static constexpr Usual kUsual[] = {
      {400, "global", "badRequest", "Bad Request"},
      {401, "global", "authError", "Invalid Credentials"},
      {403, "usageLimits", "rateLimitExceeded", "Rate Limit Exceeded"},
      {404, "global", "notFound", "Not Found"},
      {409, "global", "conflict", "Conflict"},
      {410, "global", "deleted", "Resource has been deleted"},
      {412, "global", "conditionNotMet", "Precondition Failed"},
      {429, "usageLimits", "rateLimitExceeded", "Rate Limit Exceeded"},
      {503, "global", "backendError", "Service Unavailable"},
  };
  // Stays in force for a status the table lacks: 500 gives backendError with "Backend Error", and
  // so does 418.
  Usual usual{status, "global", "backendError", "Backend Error"};
  for (const auto& entry : kUsual) {
    if (entry.status == status) usual = entry;
  }
  // Reason and message are replaced independently, but the domain comes from the status alone. A
  // 403 with the reason "quotaExceeded" and no message keeps the domain usageLimits and the text
  // "Rate Limit Exceeded".
  return {status, usual.domain, reason.empty() ? usual.reason : reason,
          message.empty() ? usual.message : message};
}

std::string rpc_status_name(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 409: return "ALREADY_EXISTS";
    // Google's mapping has no code of its own for Gone; the resource is no longer there.
    case 410: return "NOT_FOUND";
    case 412: return "FAILED_PRECONDITION";
    case 429: return "RESOURCE_EXHAUSTED";
    case 501: return "UNIMPLEMENTED";
    case 503: return "UNAVAILABLE";
    case 504: return "DEADLINE_EXCEEDED";
    // Other server errors such as 500 and 502 become INTERNAL; anything lower that is not listed,
    // such as 418, becomes UNKNOWN.
    default: return status >= 500 ? "INTERNAL" : "UNKNOWN";
  }
}

nlohmann::ordered_json api_error_body(const GoogleApiError& error) {
  nlohmann::ordered_json item{
      {"message", error.item_message()}, {"domain", error.domain()}, {"reason", error.reason()}};
  // The location decides for both keys, so a location_type given without a location is not sent.
  if (!error.location().empty()) {
    item["location"] = error.location();
    item["locationType"] = error.location_type();
  }
  // The nested pairs become JSON objects and ordered_json keeps their keys in the order written.
  // The explicit array() makes "errors" a list even though it holds just one item.
  return {{"error",
           {{"code", error.http_status()},
            {"message", error.what()},
            {"errors", nlohmann::ordered_json::array({item})},
            {"status", rpc_status_name(error.http_status())}}}};
}

nlohmann::ordered_json oauth_error_body(const OAuthError& error) {
  return {{"error", error.error()}, {"error_description", error.what()}};
}

}  // namespace fake_google
