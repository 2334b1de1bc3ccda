/*
 * Plays a sign-in from start to end in memory: authorize checks the request and stores a
 * PendingCode, grant_token trades that for a Grant, and token_answer issues the tokens that
 * authenticate later looks up. Tokens hold an index into the list of grants, so marking one grant
 * as revoked cuts off its tokens without searching for them. Public methods that touch State take
 * the mutex, while State's own methods, token_answer and id_token rely on a caller that holds it.
 * Accounts, codes, grants and tokens are not removed; flags and expiry times tell which still
 * count.
 */
#include "oauth_server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "google_errors.h"
#include "util/app_error.h"
#include "util/random.h"
#include "util/sha256.h"

namespace fake_google {
namespace {

using nlohmann::ordered_json;
using std::chrono::system_clock;

// Reported to clients as an expires_in of 3599 until set_access_token_lifetime replaces it. A
// change affects only tokens issued afterwards, because each token stores its own expiry.
constexpr auto kDefaultAccessTokenLifetime = std::chrono::seconds{3599};
constexpr auto kCodeLifetime = std::chrono::minutes{10};
// Independent of the configurable access token lifetime: an id_token's exp is its iat plus 3600
// even when access tokens are set to last seconds.
constexpr auto kIdTokenLifetime = std::chrono::hours{1};

// A request is refused if it names a scope outside this set. The short names email and profile are
// accepted here, but granted_scopes replaces them, so a Grant holds only the long forms.
const std::set<std::string> kKnownScopes = {
    "openid",
    "email",
    "profile",
    std::string(kCalendarScope),
    "https://www.googleapis.com/auth/calendar.readonly",
    "https://www.googleapis.com/auth/calendar.events",
    "https://www.googleapis.com/auth/calendar.events.readonly",
    "https://www.googleapis.com/auth/calendar.settings.readonly",
    std::string(kEmailScope),
    "https://www.googleapis.com/auth/userinfo.profile"};

struct Account {
  std::string subject;  // Google's numeric user id, the id_token's `sub`
  // Set by the first approved sign-in and cleared by revoke_account. It decides whether
  // prompt=none can succeed and whether offline access brings a refresh token without
  // prompt=consent.
  bool consented = false;
};

// What one sign-in granted; its refresh and access tokens die with it.
struct Grant {
  std::string email;
  std::set<std::string> scopes;
  bool revoked = false;
};

// Carries what the later token request must match (redirect address, PKCE challenge) and what its
// Grant will be built from (email, scopes).
struct PendingCode {
  std::string email;
  std::set<std::string> scopes;
  std::string redirect_uri;
  std::string code_challenge;
  // Settled at authorization time, because the account already counts as consented when the code
  // is exchanged.
  bool offline = false;
  system_clock::time_point expires;
  bool used = false;
};

struct AccessToken {
  // Index into State::grants rather than a pointer, since adding a grant may move the vector's
  // elements. It stays valid because grants are only appended.
  std::size_t grant;
  system_clock::time_point expires;
};

// With neither an email nor a refusal set, it changes nothing: signing_in falls back to the login
// hint or the only account.
struct NextSignIn {
  std::optional<std::string> email;
  bool refuse = false;
};

// Keeps an absent parameter apart from an empty one; required treats both as missing.
std::optional<std::string> parameter(const Parameters& parameters, const std::string& name) {
  const auto found = parameters.find(name);
  if (found == parameters.end()) return std::nullopt;
  return found->second;
}

std::string required(const Parameters& parameters, const std::string& name) {
  const auto value = parameter(parameters, name);
  if (!value || value->empty()) {
    throw OAuthError(400, "invalid_request", "Missing required parameter: " + name);
  }
  return *value;
}

std::vector<std::string> split_spaces(const std::string& text) {
  std::vector<std::string> words;
  std::size_t begin = 0;
  while (begin < text.size()) {
    // When no space is left, find gives npos and min turns it into the text's length, which ends
    // the loop. Runs of spaces give no empty words: "a  b" becomes "a" and "b".
    const auto end = std::min(text.find(' ', begin), text.size());
    if (end > begin) words.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return words;
}

// The words come out in the set's sorted order, not the order the client asked for, so openid
// follows the scopes that start with https.
std::string join_spaces(const std::set<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Google grants the long names of the identity scopes, and openid beside them.
std::set<std::string> granted_scopes(const std::vector<std::string>& requested) {
  std::set<std::string> granted;
  for (const auto& scope : requested) {
    if (scope == "email") {
      granted.insert(std::string(kEmailScope));
    } else if (scope == "profile") {
      granted.insert("https://www.googleapis.com/auth/userinfo.profile");
    } else {
      granted.insert(scope);
    }
    // A request for "email" alone therefore grants two scopes, the long email name and openid.
    // Asking for openid as well adds nothing, since the set drops duplicates.
    if (scope == "email" || scope == "profile") granted.insert("openid");
  }
  return granted;
}

bool has_identity_scope(const std::set<std::string>& scopes) {
  return scopes.contains("openid") || scopes.contains(std::string(kEmailScope)) ||
         scopes.contains("https://www.googleapis.com/auth/userinfo.profile");
}

// Desktop clients may redirect to any port of a loopback address over plain HTTP.
bool is_loopback_redirect(const std::string& uri) {
  static const std::regex pattern(R"(^http://(localhost|127\.0\.0\.1|\[::1\])(:\d{1,5})?(/[^#]*)?$)");
  return std::regex_match(uri, pattern);
}

// Needed because the PKCE challenge encodes the raw 32 bytes of the hash, not its 64 hex digits.
// Two digits make one byte, so "0aff" gives the bytes 10 and 255; a lone last digit would be
// dropped.
std::string hex_to_bytes(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// RFC 7636: 43 to 128 characters of [A-Za-z0-9-._~]; S256 is base64url(SHA-256(verifier)).
bool verifier_matches(const std::string& verifier, const std::string& challenge) {
  static const std::regex pattern(R"(^[A-Za-z0-9\-._~]{43,128}$)");
  return std::regex_match(verifier, pattern) &&
         base64url_encode(hex_to_bytes(tavrin::sha256_hex(verifier))) == challenge;
}

std::string random_subject() {
  std::string subject = "1";
  // Maps each hex character to a decimal digit through its character code: '0' is 48 and gives 8,
  // 'a' is 97 and gives 7. The leading 1 keeps the number from starting with zero.
  for (const char digit : tavrin::random_hex(10)) subject += static_cast<char>('0' + digit % 10);
  return subject;
}

std::string hmac_sha256(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &length)) {
    throw tavrin::AppError("HMAC-SHA256 failed.");
  }
  // Built with an explicit length because the digest is binary and may contain zero bytes.
  return {reinterpret_cast<const char*>(digest), length};
}

// Joins with an ampersand when the redirect address already has a query of its own, so the
// application's parameters survive.
std::string with_query(const std::string& uri, const std::string& query) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + query;
}

// Returns the client's state with a trailing ampersand, ready to go before code or error, or an
// empty text when none was sent. Each redirect that authorize builds starts with it, so the client
// can match the answer to its request.
std::string state_prefix(const Parameters& query) {
  const auto state = parameter(query, "state");
  return state ? "state=" + percent_encode(*state) + "&" : "";
}

// Uses no shared state, so authorize can run it before taking the lock. It throws on the first bad
// parameter and returns nothing; authorize reads the values again from the query.
void check_authorization_parameters(const Parameters& query) {
  const std::string response_type = required(query, "response_type");
  if (response_type != "code") {
    throw OAuthError(400, "unsupported_response_type",
                     "Unsupported response_type: " + response_type);
  }
  const auto scopes = split_spaces(required(query, "scope"));
  for (const auto& scope : scopes) {
    if (!kKnownScopes.contains(scope)) {
      throw OAuthError(400, "invalid_scope", "Some requested scopes were invalid. {invalid=[" +
                                                 scope + "]}");
    }
  }
  // Google accepts sign-ins without PKCE or with "plain"; this fake insists on S256.
  const std::string challenge = required(query, "code_challenge");
  if (parameter(query, "code_challenge_method").value_or("") != "S256") {
    throw OAuthError(400, "invalid_request",
                     "code_challenge_method must be S256 with the fake Google service.");
  }
  // An S256 challenge has a fixed length: 32 bytes are 256 bits, which at 6 bits a character take
  // 43 characters without padding.
  static const std::regex challenge_pattern(R"(^[A-Za-z0-9\-_]{43}$)");
  if (!std::regex_match(challenge, challenge_pattern)) {
    throw OAuthError(400, "invalid_request", "Invalid code_challenge.");
  }
  const auto access_type = parameter(query, "access_type").value_or("online");
  if (access_type != "online" && access_type != "offline") {
    throw OAuthError(400, "invalid_request", "Invalid access_type: " + access_type);
  }
  const auto prompts = split_spaces(parameter(query, "prompt").value_or(""));
  for (const auto& prompt : prompts) {
    const bool known = prompt == "none" || prompt == "consent" || prompt == "select_account";
    // none cannot be combined with another prompt, so "none consent" is refused while "consent
    // select_account" passes.
    if (!known || (prompt == "none" && prompts.size() > 1)) {
      throw OAuthError(400, "invalid_request", "Invalid parameter value for prompt: " + prompt);
    }
  }
}

}  // namespace

struct OAuthServer::State {
  std::map<std::string, Account> accounts;
  std::optional<NextSignIn> next_sign_in;
  std::vector<Grant> grants;
  std::map<std::string, PendingCode> codes;
  std::map<std::string, std::size_t> refresh_tokens;  // token -> grant
  std::map<std::string, AccessToken> access_tokens;
  std::chrono::seconds access_token_lifetime = kDefaultAccessTokenLifetime;

  // Throws for an unknown email instead of creating an entry, as the map's own operator[] would.
  Account& account(const std::string& email) {
    const auto found = accounts.find(email);
    if (found == accounts.end()) throw tavrin::AppError("Unknown account " + email + ".", 404);
    return found->second;
  }

  // The account a sign-in ends with: the one chosen through the admin API, else the login
  // hint, else the only account there is. Nothing when the user refuses.
  std::optional<std::string> signing_in(const Parameters& query) {
    // The choice is taken out before it is looked at, so it serves one sign-in, even one that is
    // refused or then fails on prompt=none.
    const auto next = std::exchange(next_sign_in, std::nullopt);
    if (next && next->refuse) return std::nullopt;
    if (next && next->email) return next->email;
    // An unknown hint is passed over rather than refused: with one account that account signs in,
    // with two the request ends in the error below.
    if (const auto hint = parameter(query, "login_hint"); hint && accounts.contains(*hint)) {
      return hint;
    }
    if (accounts.size() == 1) return accounts.begin()->first;
    throw OAuthError(400, "invalid_request",
                     "No account to sign in with: choose one with POST /_sim/next-sign-in.");
  }
};

OAuthServer::OAuthServer(OAuthClient client)
    : client_(std::move(client)), state_(std::make_unique<State>()) {}

// Defined here, where State is complete, because the unique_ptr needs the full type to delete it.
OAuthServer::~OAuthServer() = default;

void OAuthServer::add_account(const std::string& email) {
  std::lock_guard lock(mutex_);
  // Adding an existing account again keeps its subject and consent.
  if (!state_->accounts.contains(email)) state_->accounts[email] = {random_subject(), false};
}

void OAuthServer::choose_next_sign_in(const std::optional<std::string>& email, bool refuse) {
  std::lock_guard lock(mutex_);
  // Called only for its exception: an unknown email fails here, before any earlier choice is
  // overwritten.
  if (email) state_->account(*email);
  state_->next_sign_in = NextSignIn{email, refuse};
}

void OAuthServer::revoke_account(const std::string& email) {
  std::lock_guard lock(mutex_);
  state_->account(email).consented = false;
  // Each exchanged code has its own grant, so one account can have several to revoke.
  for (Grant& grant : state_->grants) {
    if (grant.email == email) grant.revoked = true;
  }
}

void OAuthServer::set_access_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  state_->access_token_lifetime = lifetime;
}

AuthorizationRedirect OAuthServer::authorize(const Parameters& query) {
  // Errors about the client or the redirect address cannot go back to the application.
  const std::string client_id = required(query, "client_id");
  if (client_id != client_.client_id) {
    throw OAuthError(401, "invalid_client", "The OAuth client was not found.");
  }
  const std::string redirect_uri = required(query, "redirect_uri");
  if (!is_loopback_redirect(redirect_uri)) {
    throw OAuthError(400, "redirect_uri_mismatch",
                     "You can't sign in to this app because it doesn't comply with Google's "
                     "OAuth 2.0 policy. redirect_uri=" + redirect_uri);
  }
  // Must come before signing_in, so that a malformed request does not use up the chosen next
  // sign-in.
  check_authorization_parameters(query);

  std::lock_guard lock(mutex_);
  const auto email = state_->signing_in(query);
  if (!email) return {with_query(redirect_uri, state_prefix(query) + "error=access_denied")};
  Account& account = state_->account(*email);
  const auto prompts = split_spaces(parameter(query, "prompt").value_or(""));
  const auto prompted = [&](const char* word) {
    return std::find(prompts.begin(), prompts.end(), word) != prompts.end();
  };
  if (prompted("none") && !account.consented) {
    return {with_query(redirect_uri, state_prefix(query) + "error=consent_required")};
  }
  // A refresh token comes with offline access on the first consent, or when consent is asked
  // for again.
  const bool offline = parameter(query, "access_type") == "offline" &&
                       (!account.consented || prompted("consent"));
  // Must follow the computation of offline, which depends on the old value. With
  // access_type=offline, a first sign-in gets a refresh token and a second one does not unless it
  // sends prompt=consent.
  account.consented = true;

  const std::string code = "4/0A" + tavrin::random_hex(24);
  const auto scopes = granted_scopes(split_spaces(required(query, "scope")));
  // Stores the granted scopes, not the requested ones; they later reach the Grant and the token
  // answer unchanged.
  state_->codes[code] = {*email,
                         scopes,
                         redirect_uri,
                         required(query, "code_challenge"),
                         offline,
                         system_clock::now() + kCodeLifetime,
                         false};
  return {with_query(redirect_uri, state_prefix(query) + "code=" + percent_encode(code) +
                                       "&scope=" + percent_encode(join_spaces(scopes)) +
                                       "&authuser=0")};
}

ordered_json OAuthServer::grant_token(const Parameters& form) {
  const std::string grant_type = required(form, "grant_type");
  // The client is checked before the grant type, so a wrong client gets invalid_client even when
  // the grant type is unsupported too.
  const auto client_id = parameter(form, "client_id");
  if (!client_id || *client_id != client_.client_id) {
    throw OAuthError(401, "invalid_client", "The OAuth client was not found.");
  }
  // The secret is optional for desktop clients, but a wrong one is refused.
  if (const auto secret = parameter(form, "client_secret");
      secret && *secret != client_.client_secret) {
    throw OAuthError(401, "invalid_client", "Unauthorized");
  }
  if (grant_type == "authorization_code") return grant_authorization_code(form);
  if (grant_type == "refresh_token") return grant_refresh_token(form);
  throw OAuthError(400, "unsupported_grant_type", "Invalid grant_type: " + grant_type);
}

ordered_json OAuthServer::grant_authorization_code(const Parameters& form) {
  const std::string code = required(form, "code");
  std::lock_guard lock(mutex_);
  const auto found = state_->codes.find(code);
  if (found == state_->codes.end()) {
    throw OAuthError(400, "invalid_grant", "Malformed auth code.");
  }
  PendingCode& pending = found->second;
  // Used codes stay in the map, so a second attempt gets this error and not the one for an unknown
  // code.
  if (pending.used || system_clock::now() >= pending.expires) {
    throw OAuthError(400, "invalid_grant", "Bad Request");
  }
  // A code is spent by the first attempt to exchange it, whatever its outcome.
  pending.used = true;
  // Must equal the address given at authorization character for character, including the port.
  if (required(form, "redirect_uri") != pending.redirect_uri) {
    throw OAuthError(400, "redirect_uri_mismatch", "Bad Request");
  }
  const auto verifier = parameter(form, "code_verifier");
  if (!verifier || verifier->empty()) {
    throw OAuthError(400, "invalid_grant", "Missing code verifier.");
  }
  if (!verifier_matches(*verifier, pending.code_challenge)) {
    throw OAuthError(400, "invalid_grant", "Invalid code verifier.");
  }
  // The grant comes into being only here, so a sign-in whose code is not exchanged leaves none.
  // Its index is the last position in the vector.
  state_->grants.push_back({pending.email, pending.scopes, false});
  return token_answer(state_->grants.size() - 1, pending.offline);
}

ordered_json OAuthServer::grant_refresh_token(const Parameters& form) {
  const std::string refresh_token = required(form, "refresh_token");
  if (parameter(form, "scope")) {
    throw OAuthError(400, "invalid_request",
                     "The fake Google service does not narrow scopes on refresh.");
  }
  std::lock_guard lock(mutex_);
  const auto found = state_->refresh_tokens.find(refresh_token);
  // Refresh tokens have no expiry time; they end only when their grant is revoked.
  if (found == state_->refresh_tokens.end() || state_->grants[found->second].revoked) {
    throw OAuthError(400, "invalid_grant", "Token has been expired or revoked.");
  }
  // No new refresh token is issued, so the client keeps using the one it sent. Access tokens
  // issued earlier also stay valid until their own expiry.
  return token_answer(found->second, false);
}

// REQUIRES: mutex_ held.
ordered_json OAuthServer::token_answer(std::size_t grant, bool with_refresh_token) {
  // This reference holds only while no grant is appended, which the held mutex ensures.
  const Grant& granted = state_->grants[grant];
  const std::string access_token = "ya29.a0" + tavrin::random_hex(32);
  state_->access_tokens[access_token] = {
      grant, system_clock::now() + state_->access_token_lifetime};
  ordered_json answer{{"access_token", access_token},
                      {"expires_in", state_->access_token_lifetime.count()}};
  if (with_refresh_token) {
    const std::string refresh_token = "1//0g" + tavrin::random_hex(32);
    state_->refresh_tokens[refresh_token] = grant;
    answer["refresh_token"] = refresh_token;
  }
  answer["scope"] = join_spaces(granted.scopes);
  answer["token_type"] = "Bearer";
  // Calendar scopes alone bring no id_token, since the user's identity was not asked for.
  if (has_identity_scope(granted.scopes)) answer["id_token"] = id_token(granted.email);
  return answer;
}

// REQUIRES: mutex_ held. Signed with HS256 and the client secret, where Google signs with RS256
// and its published keys; clients that only read the payload cannot tell.
std::string OAuthServer::id_token(const std::string& email) const {
  // JWT times are whole seconds since the epoch: issued at 1000, the token expires at 4600.
  const auto issued = std::chrono::duration_cast<std::chrono::seconds>(
                          system_clock::now().time_since_epoch())
                          .count();
  const ordered_json header{{"alg", "HS256"}, {"kid", "fake-google"}, {"typ", "JWT"}};
  const ordered_json payload{{"iss", "https://accounts.google.com"},
                             {"azp", client_.client_id},
                             {"aud", client_.client_id},
                             {"sub", state_->accounts.at(email).subject},
                             {"email", email},
                             {"email_verified", true},
                             {"iat", issued},
                             {"exp", issued + std::chrono::seconds(kIdTokenLifetime).count()}};
  // The signature covers the encoded text exactly as it is sent, so this same string is both
  // signed and returned.
  const std::string signed_part =
      base64url_encode(header.dump()) + "." + base64url_encode(payload.dump());
  return signed_part + "." + base64url_encode(hmac_sha256(client_.client_secret, signed_part));
}

void OAuthServer::revoke_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  std::optional<std::size_t> grant;
  if (const auto refresh = state_->refresh_tokens.find(token);
      refresh != state_->refresh_tokens.end()) {
    grant = refresh->second;
  } else if (const auto access = state_->access_tokens.find(token);
             access != state_->access_tokens.end()) {
    grant = access->second.grant;
  }
  // Revoking a second time is therefore an error, also when the first call used the grant's other
  // token.
  if (!grant || state_->grants[*grant].revoked) {
    throw OAuthError(400, "invalid_token", "Token expired or revoked");
  }
  // Revoking either token of a grant revokes both.
  state_->grants[*grant].revoked = true;
}

TokenOwner OAuthServer::authenticate(const std::optional<std::string>& authorization_header,
                                     const std::vector<std::string_view>& scopes) const {
  // Takes "Bearer" or "bearer", one or more spaces and a token without spaces; trailing white
  // space is left out of the captured token.
  static const std::regex bearer(R"(^[Bb]earer +(\S+)\s*$)");
  std::smatch match;
  if (!authorization_header || !std::regex_match(*authorization_header, match, bearer)) {
    throw missing_credentials();
  }
  std::lock_guard lock(mutex_);
  const auto found = state_->access_tokens.find(match[1].str());
  // Unknown, expired and revoked tokens give the same error. Expiry is exact: a token issued at
  // second 0 for 3599 seconds is refused from second 3599 on.
  if (found == state_->access_tokens.end() || system_clock::now() >= found->second.expires ||
      state_->grants[found->second.grant].revoked) {
    throw invalid_credentials();
  }
  const Grant& grant = state_->grants[found->second.grant];
  // One matching scope is enough, and scopes are compared as plain text: the full calendar scope
  // does not stand in for calendar.readonly unless the caller lists both.
  const bool allowed = std::any_of(scopes.begin(), scopes.end(), [&](std::string_view scope) {
    return grant.scopes.contains(std::string(scope));
  });
  if (!allowed) throw insufficient_scopes();
  return {grant.email};
}

ordered_json OAuthServer::userinfo(const TokenOwner& owner) const {
  // Takes the lock anew, since authenticate released it on return. The account is still there
  // because accounts are not removed.
  std::lock_guard lock(mutex_);
  return {{"id", state_->accounts.at(owner.email).subject},
          {"email", owner.email},
          {"verified_email", true}};
}

}  // namespace fake_google
