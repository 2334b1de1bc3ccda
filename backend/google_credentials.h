// OAuth 2.0 credentials of one Google account and the files they live in: the OAuth client
// configuration `credentials.json` shipped with the backend (an installed-application client as
// Google Cloud Console issues it), and one token file per account in the authorized-user layout of
// Google's client libraries. Also the two grants of Google's token endpoint (authorization code and
// refresh token). Secrets read here never reach an error text.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/app_error.h"

namespace tavrin {

class HttpTransport;

// Full read and write access to calendars: the one scope the Calendar client needs.
inline constexpr std::string_view CALENDAR_SCOPE = "https://www.googleapis.com/auth/calendar";
inline constexpr std::string_view USERINFO_EMAIL_SCOPE =
    "https://www.googleapis.com/auth/userinfo.email";
inline constexpr std::string_view OPENID_SCOPE = "openid";
inline constexpr std::string_view GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";

// Google's token endpoint refused the refresh token (`invalid_grant`): the user revoked the access,
// or it expired. Nothing but a new sign-in brings the account back, so callers stop using it
// instead of failing once per request.
class GoogleAccessRevoked : public AppError {
 public:
  GoogleAccessRevoked();
};

struct OAuthClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_uri;
  std::string token_uri;
};

// Reads the "installed" (or "web") section of a client-secrets file. Throws AppError naming the
// file when it cannot be read or lacks a member.
OAuthClientConfig load_oauth_client_config(const std::filesystem::path& file);

struct GoogleCredentials {
  std::string token;  // the access token; empty when none is known
  std::string refresh_token;
  std::string token_uri;
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  std::optional<std::chrono::sys_seconds> expiry;  // of the access token; none: treat as expired
  // How long Google said the access token lives: known right after a grant, never stored.
  std::optional<std::chrono::seconds> lifetime;
  std::optional<std::string> id_token;             // only right after a sign-in, or in old files
};

// The token file's text: {"token", "refresh_token", "token_uri", "client_id", "client_secret",
// "scopes", "universe_domain", "account", "expiry"} in that order, expiry as
// "YYYY-MM-DDTHH:MM:SSZ"; `id_token` only when known.
std::string token_file_text(const GoogleCredentials& credentials);

// Reads a token file. Members it lacks stay empty; `scopes` may be a list or a space-separated
// text; an unreadable expiry counts as none. Throws AppError naming the file when it is missing
// or not a JSON object.
GoogleCredentials read_token_file(const std::filesystem::path& file);

// Replaces the token file atomically, readable and writable by the owner only.
void write_token_file(const std::filesystem::path& file, const GoogleCredentials& credentials);

// Whether the access token is missing or expires within a few minutes (within a quarter of its
// lifetime when it lives shorter than that), so that a request sent now could still be refused
// for an expired token.
bool needs_refresh(const GoogleCredentials& credentials, std::chrono::sys_seconds now);

// The refresh-token grant at the credentials' token endpoint. Returns the credentials with the new
// access token, lifetime and expiry (and refresh token, should Google send one). Throws
// GoogleAccessRevoked when Google answers `invalid_grant`, else AppError (502) with Google's error.
GoogleCredentials refresh_credentials(HttpTransport& transport,
                                      const GoogleCredentials& credentials,
                                      std::chrono::sys_seconds now);

struct AuthorizationCode {
  std::string code;
  std::string code_verifier;  // the PKCE verifier of the sign-in that obtained the code
  std::string redirect_uri;   // exactly as sent in the authorization request
};

// The authorization-code grant. The credentials carry the client's token endpoint, id and secret,
// the requested `scopes`, and what Google answered (a refresh token only when granted).
GoogleCredentials exchange_authorization_code(HttpTransport& transport,
                                              const OAuthClientConfig& client,
                                              const AuthorizationCode& grant,
                                              const std::vector<std::string>& scopes,
                                              std::chrono::sys_seconds now);

}  // namespace tavrin
