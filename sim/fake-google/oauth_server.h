// Google's OAuth 2.0 for installed applications, in memory: the accounts that can sign in, the
// authorization page's checks (client, loopback redirect, scopes, PKCE with S256), single-use
// codes, access and refresh tokens with revocation, the id_token, and the Bearer check of every
// API call. Thread-safe: one mutex guards all of it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "web_encoding.h"

namespace fake_google {

struct OAuthClient {
  std::string client_id;
  std::string client_secret;
};

// Where the authorization page sends the browser: always a redirect, since the user of this
// fake approves at once. Errors that Google shows on its own page are thrown as OAuthError.
struct AuthorizationRedirect {
  std::string location;
};

// The account behind a valid access token.
struct TokenOwner {
  std::string email;
};

inline constexpr std::string_view kCalendarScope = "https://www.googleapis.com/auth/calendar";
inline constexpr std::string_view kEmailScope = "https://www.googleapis.com/auth/userinfo.email";

class OAuthServer {
 public:
  explicit OAuthServer(OAuthClient client);
  ~OAuthServer();
  OAuthServer(const OAuthServer&) = delete;
  OAuthServer& operator=(const OAuthServer&) = delete;

  const OAuthClient& client() const { return client_; }

  // Admin knobs. Unknown accounts are AppError 404.
  void add_account(const std::string& email);
  // The next sign-in chooses `email` (when given) or is refused by the user (`refuse`).
  void choose_next_sign_in(const std::optional<std::string>& email, bool refuse);
  // Revokes every token of the account and forgets its consent, as when the user removes the
  // application's access in the Google account settings.
  void revoke_account(const std::string& email);
  void set_access_token_lifetime(std::chrono::seconds lifetime);

  // GET on the auth_uri with the request's query parameters.
  AuthorizationRedirect authorize(const Parameters& query);
  // POST on the token_uri with the form's parameters; throws OAuthError.
  nlohmann::ordered_json grant_token(const Parameters& form);
  // POST on the revocation endpoint; throws OAuthError for an unknown or revoked token.
  void revoke_token(const std::string& token);

  // The owner of the request's Bearer token when it is valid and carries one of `scopes`;
  // throws GoogleApiError 401 (missing, unknown, expired, revoked) or 403 (scope) otherwise.
  TokenOwner authenticate(const std::optional<std::string>& authorization_header,
                          const std::vector<std::string_view>& scopes) const;
  // The userinfo v2 resource of a token's owner.
  nlohmann::ordered_json userinfo(const TokenOwner& owner) const;

 private:
  struct State;

  nlohmann::ordered_json grant_authorization_code(const Parameters& form);
  nlohmann::ordered_json grant_refresh_token(const Parameters& form);
  nlohmann::ordered_json token_answer(std::size_t grant, bool with_refresh_token);
  std::string id_token(const std::string& email) const;

  const OAuthClient client_;
  mutable std::mutex mutex_;  // guards *state_
  std::unique_ptr<State> state_;
};

}  // namespace fake_google
