/*
 * Turns the OAuth files on disk into credentials, keeps the access token current through Google's
 * token endpoint, and writes the credentials back. A sign-in starts from the client configuration
 * and swaps an authorization code for tokens; later on a caller reads the token file, asks whether
 * a refresh is due and, if so, refreshes and stores the result. Both grants share one request
 * function and one function that copies the answer into the credentials. Nothing here reads the
 * clock or keeps state: the caller passes `now` and must write refreshed credentials itself, or
 * they are lost.
 */
#include "google_credentials.h"

#include <date/date.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/http_transport.h"
#include "util/app_error.h"
#include "util/atomic_file.h"
#include "util/url.h"

namespace tavrin {
namespace {

using Json = nlohmann::ordered_json;

// Google's libraries refresh 3 minutes 45 seconds ahead; a little more room lets a request that
// is sent just before the limit still arrive in time.
constexpr std::chrono::minutes REFRESH_MARGIN{5};
// Of a token that lives less than the margin, this part is used before it is renewed: the margin
// alone would renew it before every request.
constexpr int SHORT_LIFETIME_DIVISOR = 4;

// Files that cannot be used are failures with a known cause: the sentence names the file and what
// is wrong with it, and never quotes its content (a token file holds secrets).
std::string read_text_file(const std::filesystem::path& file, const std::string& what) {
  // The error_code overload keeps `exists` from throwing a filesystem error; a path that cannot be
  // examined is then reported as not found.
  std::error_code ignored;
  if (!std::filesystem::exists(file, ignored)) {
    throw AppError::internal(what + " not found: " + file.string());
  }
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream content;
  content << stream.rdbuf();
  // A file that did not open leaves `stream` failed. An empty file passes this test, because
  // inserting nothing marks `content` as failed and not `stream`; the empty text is then rejected
  // by parse_object as invalid JSON.
  if (!stream || stream.bad()) {
    throw AppError::internal("Could not read " + what + " " + file.string() + ".");
  }
  return content.str();
}

// Parses without exceptions, since the JSON library's own error texts can quote the input. A
// syntax error comes back as a discarded value and becomes an AppError that names just the file.
Json parse_object(const std::string& text, const std::string& what,
                  const std::filesystem::path& file) {
  Json object = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) {
    throw AppError::internal(what + " " + file.string() + " is not valid JSON.");
  }
  if (!object.is_object()) {
    throw AppError::internal(what + " " + file.string() + " is not a JSON object.");
  }
  return object;
}

// A missing member and one of another type, such as null or a number, both read as empty text, so
// callers need a single emptiness test.
std::string string_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Extraction with >> skips runs of white space, so "a  b " gives "a" and "b" and no empty scope;
// blank text gives an empty list.
std::vector<std::string> split_scopes(const std::string& text) {
  std::vector<std::string> scopes;
  std::istringstream words(text);
  for (std::string scope; words >> scope;) scopes.push_back(scope);
  return scopes;
}

// Accepts both layouts of `scopes`. List entries that are not strings are skipped, and any other
// type counts as no scopes.
std::vector<std::string> scopes_member(const Json& object) {
  const auto found = object.find("scopes");
  if (found == object.end()) return {};
  if (found->is_string()) return split_scopes(found->get<std::string>());
  std::vector<std::string> scopes;
  if (found->is_array()) {
    for (const Json& scope : *found) {
      if (scope.is_string()) scopes.push_back(scope.get<std::string>());
    }
  }
  return scopes;
}

// Google's libraries write a naive UTC time with "Z" and sometimes microseconds; only whole
// seconds matter.
std::optional<std::chrono::sys_seconds> parse_expiry(const std::string& text) {
  // Cuts at the first '.' or 'Z': "2030-01-02T03:04:05.678Z" becomes "2030-01-02T03:04:05". With
  // neither present, find_first_of gives npos and the whole text is kept. Empty text fails the
  // parse below and yields no expiry.
  std::istringstream stream(text.substr(0, text.find_first_of(".Z")));
  date::sys_seconds expiry;
  stream >> date::parse("%Y-%m-%dT%H:%M:%S", expiry);
  if (stream.fail()) return std::nullopt;
  return std::chrono::sys_seconds(expiry.time_since_epoch());
}

std::string format_expiry(std::chrono::sys_seconds expiry) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::sys_seconds(expiry.time_since_epoch()));
}

// One grant at the token endpoint. Refusals carry Google's error code and description, which
// name the problem and never echo the grant's secrets.
// A refused refresh token; other grants' `invalid_grant` (a spent code) says nothing about the
// account.
enum class Grant { authorization_code, refresh_token };

// Posts the form and returns the answer only if it has status 200, is a JSON object and holds a
// non-empty access token; callers may rely on that token. Every other answer ends in an exception,
// so a caller's credentials are not touched by a refused grant.
Json request_tokens(HttpTransport& transport, const std::string& token_uri,
                    const QueryParameters& form, Grant grant, const std::string& failure_prefix) {
  const TransportResponse response = transport.send(
      {"POST",
       token_uri,
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}},
       encode_query(form)});
  // An error page that is not JSON becomes a discarded value here, fails the is_object tests, and
  // is reported by its HTTP status alone.
  const Json answer = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (response.status == 200 && answer.is_object() &&
      !string_member(answer, "access_token").empty()) {
    return answer;
  }
  std::string reason = "HTTP " + std::to_string(response.status);
  if (answer.is_object()) {
    const std::string error = string_member(answer, "error");
    const std::string description = string_member(answer, "error_description");
    // Error "invalid_scope" with description "Bad scope" reads "Bad scope (invalid_scope)";
    // without a description the code stands alone, and without an error code the HTTP status
    // stays.
    if (!error.empty()) reason = description.empty() ? error : description + " (" + error + ")";
    if (grant == Grant::refresh_token && error == "invalid_grant") throw GoogleAccessRevoked();
  }
  throw AppError::bad_gateway(failure_prefix + reason);
}

// Updates the credentials in place. Token, lifetime and expiry are always replaced, while the
// refresh token and id token change only if the answer brings new ones: a refresh answer commonly
// omits the refresh token, and blanking it would force a new sign-in.
void apply_token_answer(const Json& answer, GoogleCredentials& credentials,
                        std::chrono::sys_seconds now) {
  credentials.token = string_member(answer, "access_token");
  if (const auto seconds = answer.find("expires_in");
      seconds != answer.end() && seconds->is_number()) {
    credentials.lifetime = std::chrono::seconds(seconds->get<std::int64_t>());
    // Counted from the caller's `now`: at 12:00:00 an `expires_in` of 3599 gives 12:59:59.
    credentials.expiry = now + *credentials.lifetime;
  } else {
    // Both are cleared because a refresh starts from a copy of the old credentials, whose expiry
    // says nothing about the new token. Without an expiry, needs_refresh answers true.
    credentials.lifetime.reset();
    credentials.expiry.reset();
  }
  if (const std::string refresh = string_member(answer, "refresh_token"); !refresh.empty()) {
    credentials.refresh_token = refresh;
  }
  if (const std::string id_token = string_member(answer, "id_token"); !id_token.empty()) {
    credentials.id_token = id_token;
  }
}

}  // namespace

GoogleAccessRevoked::GoogleAccessRevoked()
    : AppError(
          "Google no longer accepts this account's sign-in (access was revoked or expired). "
          "Reconnect the Google account to resume syncing.",
          400) {}

OAuthClientConfig load_oauth_client_config(const std::filesystem::path& file) {
  const Json document = parse_object(read_text_file(file, "Google OAuth client configuration"),
                                     "Google OAuth client configuration", file);
  // "installed" wins when both sections exist. When neither does, the second find gives end(),
  // which must be tested before it is dereferenced.
  const auto section =
      document.contains("installed") ? document.find("installed") : document.find("web");
  if (section == document.end() || !section->is_object()) {
    throw AppError::internal("Google OAuth client configuration " + file.string() +
                             " has no \"installed\" section.");
  }
  OAuthClientConfig config{
      string_member(*section, "client_id"), string_member(*section, "client_secret"),
      string_member(*section, "auth_uri"), string_member(*section, "token_uri")};
  // Pairs each member name with a pointer into `config`, so the error can name the first empty one
  // in this order. A member of the wrong type was read as empty and is refused here too.
  for (const auto& [name, value] :
       {std::pair{"client_id", &config.client_id},
        std::pair{"client_secret", &config.client_secret}, std::pair{"auth_uri", &config.auth_uri},
        std::pair{"token_uri", &config.token_uri}}) {
    if (value->empty()) {
      throw AppError::internal("Google OAuth client configuration " + file.string() + " lacks " +
                               name + ".");
    }
  }
  return config;
}

std::string token_file_text(const GoogleCredentials& credentials) {
  Json object = Json::object();
  object["token"] = credentials.token;
  object["refresh_token"] = credentials.refresh_token;
  object["token_uri"] = credentials.token_uri;
  object["client_id"] = credentials.client_id;
  object["client_secret"] = credentials.client_secret;
  object["scopes"] = credentials.scopes;
  object["universe_domain"] = "googleapis.com";
  object["account"] = "";
  // Left out when unknown, which read_token_file turns back into no expiry, so the token is
  // refreshed before use.
  if (credentials.expiry) object["expiry"] = format_expiry(*credentials.expiry);
  if (credentials.id_token) object["id_token"] = *credentials.id_token;
  return object.dump();
}

GoogleCredentials read_token_file(const std::filesystem::path& file) {
  const Json object =
      parse_object(read_text_file(file, "Google token file"), "Google token file", file);
  GoogleCredentials credentials;
  credentials.token = string_member(object, "token");
  credentials.refresh_token = string_member(object, "refresh_token");
  credentials.token_uri = string_member(object, "token_uri");
  credentials.client_id = string_member(object, "client_id");
  credentials.client_secret = string_member(object, "client_secret");
  credentials.scopes = scopes_member(object);
  // `lifetime` is not in the file and stays unset, so needs_refresh applies the full margin to
  // credentials read from disk.
  credentials.expiry = parse_expiry(string_member(object, "expiry"));
  if (const std::string id_token = string_member(object, "id_token"); !id_token.empty()) {
    credentials.id_token = id_token;
  }
  return credentials;
}

void write_token_file(const std::filesystem::path& file, const GoogleCredentials& credentials) {
  write_file_atomically(file, token_file_text(credentials));
}

bool needs_refresh(const GoogleCredentials& credentials, std::chrono::sys_seconds now) {
  // The smaller of five minutes and a quarter of the lifetime. A 3600-second token gets min(300,
  // 900) = 300 seconds, a 600-second one min(300, 150) = 150; the two are equal at 1200 seconds.
  const std::chrono::seconds margin =
      credentials.lifetime
          ? std::min<std::chrono::seconds>(REFRESH_MARGIN,
                                           *credentials.lifetime / SHORT_LIFETIME_DIVISOR)
          : REFRESH_MARGIN;
  // The expiry is tested for presence before it is dereferenced, so this order matters. A token
  // exactly at the margin already counts as due.
  return credentials.token.empty() || !credentials.expiry || now + margin >= *credentials.expiry;
}

GoogleCredentials refresh_credentials(HttpTransport& transport,
                                      const GoogleCredentials& credentials,
                                      std::chrono::sys_seconds now) {
  // Token files may lack the endpoint; the fallback is also stored in the result below, so the
  // next token file written names it.
  const std::string token_uri =
      credentials.token_uri.empty() ? std::string(GOOGLE_TOKEN_URI) : credentials.token_uri;
  const Json answer = request_tokens(transport, token_uri,
                                     {{"grant_type", "refresh_token"},
                                      {"client_id", credentials.client_id},
                                      {"client_secret", credentials.client_secret},
                                      {"refresh_token", credentials.refresh_token}},
                                     Grant::refresh_token, "Google token refresh failed: ");
  // Works on a copy, so the scopes, client id and secret carry over and the caller's credentials
  // stay as they were.
  GoogleCredentials refreshed = credentials;
  refreshed.token_uri = token_uri;
  apply_token_answer(answer, refreshed, now);
  return refreshed;
}

GoogleCredentials exchange_authorization_code(HttpTransport& transport,
                                              const OAuthClientConfig& client,
                                              const AuthorizationCode& grant,
                                              const std::vector<std::string>& scopes,
                                              std::chrono::sys_seconds now) {
  const Json answer = request_tokens(transport, client.token_uri,
                                     {{"grant_type", "authorization_code"},
                                      {"code", grant.code},
                                      {"code_verifier", grant.code_verifier},
                                      {"redirect_uri", grant.redirect_uri},
                                      {"client_id", client.client_id},
                                      {"client_secret", client.client_secret}},
                                     Grant::authorization_code, "Google sign-in failed: ");
  // The client's endpoint, id and secret are copied in because a later refresh takes them from the
  // credentials and not from the client configuration.
  GoogleCredentials credentials;
  credentials.token_uri = client.token_uri;
  credentials.client_id = client.client_id;
  credentials.client_secret = client.client_secret;
  credentials.scopes = scopes;
  apply_token_answer(answer, credentials, now);
  return credentials;
}

}  // namespace tavrin
