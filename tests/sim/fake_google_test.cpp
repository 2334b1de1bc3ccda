// The fake Google service against the behaviour Google documents: the OAuth code flow with PKCE,
// tokens and the Bearer check, the events collection's rules, fault injection, the request log,
// and the fake browser that completes a sign-in.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/backend_process.h"
#include "support/fake_google_process.h"
#include "support/wait_until.h"
#include "util/sha256.h"

namespace tavrin::test {
namespace {

using nlohmann::json;
using Form = std::map<std::string, std::string>;

const std::string kAlice = "alice@example.com";
const std::string kBob = "bob@example.com";
const std::string kWork = "work@group.calendar.google.com";
// The calendar's id is already percent-encoded here, "@" as %40, because the requests send their
// targets as written.
const std::string kEvents = "/calendar/v3/calendars/work%40group.calendar.google.com/events";
const std::string kCalendarScope = "https://www.googleapis.com/auth/calendar";
const std::string kScopes =
    kCalendarScope + " https://www.googleapis.com/auth/userinfo.email openid";
const std::string kRedirect = "http://localhost:8123/";
// A PKCE verifier may hold letters, digits and "-", ".", "_", "~", 43 to 128 of them. This one has
// 64 characters and uses all four signs.
const std::string kVerifier = "Yb3Jm-9Qd8.Xo~p2_LkT4sVw7ZcA1nR6uH5eG0fD2iK8jM3lN9oP4qS7tU1vW6xY";

// Base64 with the URL alphabet and no padding, as PKCE and JWT use it. OpenSSL writes four
// characters for each started group of three bytes and a closing NUL, hence the + 1. A 32-byte
// digest needs 4 * 11 + 1 = 45 places, encodes to 44 characters and is 43 long once its "=" is
// taken off.
std::string base64url(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  // EVP_EncodeBlock's count leaves out the closing NUL, so this cuts it off; otherwise the text
  // would end in NUL and the padding loop below would find no "=".
  text.resize(static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// The reverse of base64url. EVP_DecodeBlock wants a length divisible by four and counts padding as
// zero bytes, so the padding is added first and its count taken off the result. "YWI" has three
// characters, gets one "=", decodes to three bytes and is cut to the two of "ab".
std::string from_base64url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  // The outer % 4 matters for a length that is already divisible by four: 4 - 0 would otherwise
  // add four signs where none belong.
  const std::size_t padding = (4 - text.size() % 4) % 4;
  text.append(padding, '=');
  std::string bytes(text.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  bytes.resize(static_cast<std::size_t>(length) - padding);
  return bytes;
}

// The S256 challenge is the base64url form of the digest's 32 raw bytes. sha256_hex gives 64 hex
// digits, so each pair is turned back into one byte first: "9f" becomes the byte 0x9f.
std::string s256_challenge(const std::string& verifier) {
  const std::string hex = sha256_hex(verifier);
  std::string digest;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    digest += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return base64url(digest);
}

// Joins the pairs as name=value with "&" between them, in the map's alphabetical order. The values
// are encoded, so a state of "state &=/1" cannot be taken for further parameters; the names go out
// as they are.
std::string query_text(const Form& form) {
  std::string text;
  for (const auto& [name, value] : form) {
    text += (text.empty() ? "" : "&") + name + "=" + httplib::detail::encode_query_param(value);
  }
  return text;
}

// Decodes the part after "?" into one value per name. An address without a query gives an empty
// form.
Form query_of(const std::string& url) {
  httplib::Params parameters;
  const auto mark = url.find('?');
  if (mark != std::string::npos) httplib::detail::parse_query_text(url.substr(mark + 1), parameters);
  return {parameters.begin(), parameters.end()};
}

// A GET that does not follow redirects and reads Location as sent: httplib's client decodes it,
// which would hide how the parameters of the redirect were encoded.
std::pair<long, std::string> get_without_following(const std::string& url) {
  // libcurl does not follow redirects unless told to, so the first answer is the one that is read.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // "*" switches off any proxy that the environment names, so the request goes straight to the
  // local service.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The page's text is dropped. Returning the full size tells curl that the data was taken; any
  // other number would abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  long status = 0;
  std::string location;
  // When the transfer fails the result stays at status 0 with an empty location, which the
  // callers' status checks do not accept.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* redirect = nullptr;
    // The address is the one curl would have gone to next, or null when the answer is no redirect.
    // The text belongs to the handle, so it is copied before the cleanup below.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect);
    if (redirect) location = redirect;
  }
  curl_easy_cleanup(curl);
  return {status, location};
}

// Sends `request`, a whole HTTP/1.1 request, to 127.0.0.1:`port` on a connection of its own and
// answers every byte that came back before the service ended the connection.
std::string bytes_answered(int port, const std::string& request) {
  const int connection = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ten seconds is the longest that a single receive waits, so a connection left open cannot hang
  // the test.
  const timeval patience{10, 0};
  ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  std::string received;
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test program.
  if (::connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(connection, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Reads until the other side closes (0) or the receive fails or times out (-1). What arrived
    // before that is kept.
    for (ssize_t got; (got = ::recv(connection, buffer, sizeof buffer, 0)) > 0;) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(connection);
  return received;
}

// A JWT is three parts joined by dots, and the claims are the middle one. For "hh.pp.s" the dots
// are at 2 and 5, so the substring starts at 3 and has 5 - 2 - 1 = 2 characters.
json id_token_payload(const std::string& id_token) {
  const auto first = id_token.find('.');
  const auto second = id_token.find('.', first + 1);
  return json::parse(from_base64url(id_token.substr(first + 1, second - first - 1)));
}

// What the tests look at in an answer, in one shape for direct and token requests. Status 0 stands
// for no answer at all, and the body stays null when the service sent none.
struct Answer {
  int status = 0;
  json body;
  httplib::Headers headers;

  // Digs the first reason out of an error of the Calendar API, {"error": {"errors": [{"reason":
  // ...}]}}. The token endpoint puts a plain string under "error"; the is_object check makes that,
  // like a success, give "" instead of an exception.
  std::string reason() const {
    const json errors = body.is_object() && body.contains("error") && body["error"].is_object()
                            ? body["error"].value("errors", json::array())
                            : json::array();
    return errors.empty() ? "" : errors[0].value("reason", "");
  }
};

Answer answer_of(const httplib::Result& result) {
  if (!result) return {};
  Answer answer{result->status, nullptr, result->headers};
  // Parsing with exceptions off marks text that is not JSON as a discarded value, so a test can
  // still report the status. An empty body, as a 204 has, is not parsed and stays null.
  if (!result->body.empty()) answer.body = json::parse(result->body, nullptr, false);
  return answer;
}

// The smallest event the tests insert. The times go in unchanged, so a caller decides whether they
// carry a "Z", an offset or no zone.
json event_at(const std::string& id, const std::string& start, const std::string& end) {
  return {{"id", id},
          {"summary", "Event " + id},
          {"start", {{"dateTime", start}}},
          {"end", {{"dateTime", end}}}};
}

// GoogleTest makes a new object for each test, so every test has a service process of its own:
// events, faults, quotas and the request log do not carry over. The helpers stack up: authorize
// gets a code, exchange turns it into tokens, sign_in does both, and api signs in by itself on
// first use.
class FakeGoogleTest : public ::testing::Test {
 protected:
  FakeGoogleTest() {
    // Alice owns two calendars, her primary one and the one that kEvents addresses.
    fake_.add_account(kAlice, json::array({{{"id", kAlice}, {"summary", "Alice"}, {"primary", true}},
                                           {{"id", kWork}, {"summary", "Work"}}}));
    client_id_ = fake_.credentials()["installed"]["client_id"];
  }

  // A new client for each use. With encoding left on, the "%40" in kEvents would go out as "%2540"
  // and name another calendar.
  httplib::Client client() const {
    httplib::Client client(fake_.base_url());
    // Targets are encoded here already.
    client.set_url_encode(false);
    client.set_read_timeout(std::chrono::seconds(10));
    return client;
  }

  // The authorization page with the parameters of a good sign-in, changed by `changes` (an
  // empty value drops a parameter). Answers the status and the parameters of the redirect.
  std::pair<int, Form> authorize(const Form& changes = {}) const {
    // The state holds a space, "&", "=" and "/" on purpose: it comes back unchanged only if both
    // directions encode and decode it properly.
    Form parameters{{"client_id", client_id_},
                    {"redirect_uri", kRedirect},
                    {"response_type", "code"},
                    {"scope", kScopes},
                    {"code_challenge", s256_challenge(kVerifier)},
                    {"code_challenge_method", "S256"},
                    {"state", "state &=/1"},
                    {"access_type", "offline"},
                    {"prompt", "consent select_account"}};
    for (const auto& [name, value] : changes) {
      if (value.empty()) {
        parameters.erase(name);
      } else {
        parameters[name] = value;
      }
    }
    const auto [status, location] =
        get_without_following(fake_.base_url() + "/o/oauth2/auth?" + query_text(parameters));
    // Without a Location there was no redirect, so the service showed a page or did not answer.
    // The empty form is how the tests tell this from a redirect that carries an error.
    if (location.empty()) return {static_cast<int>(status), {}};
    // The redirect has to go to the address that was asked for, with the parameters appended;
    // rfind at position 0 is a test for the prefix.
    EXPECT_EQ(location.rfind(parameters["redirect_uri"], 0), 0u) << location;
    return {static_cast<int>(status), query_of(location)};
  }

  // try_emplace fills in the client id only where the form has none, so a test can send another
  // client's id.
  Answer post_token(Form form) const {
    form.try_emplace("client_id", client_id_);
    auto http = client();
    return answer_of(http.Post("/token", query_text(form), "application/x-www-form-urlencoded"));
  }

  // Repeats kRedirect because the exchange has to name the redirect of the authorization. A test
  // that wants another one builds its form and calls post_token.
  Answer exchange(const std::string& code, const std::string& verifier = kVerifier) const {
    return post_token({{"grant_type", "authorization_code"},
                       {"code", code},
                       {"code_verifier", verifier},
                       {"redirect_uri", kRedirect}});
  }

  // A complete sign-in; answers the token endpoint's JSON.
  json sign_in(const Form& changes = {}) const {
    // The checks are EXPECT because ASSERT needs a function that returns nothing. If no code came
    // back, at() throws and the test ends there.
    const auto [status, redirect] = authorize(changes);
    EXPECT_EQ(status, 302);
    const Answer tokens = exchange(redirect.at("code"));
    EXPECT_EQ(tokens.status, 200) << tokens.body;
    return tokens.body;
  }

  // Signs in on the first call and keeps the token. Tests that count requests or set faults call
  // this beforehand, so that the sign-in does not land in the log or use up a rule. Setting token_
  // directly makes later calls use that token.
  std::string access_token() {
    if (token_.empty()) token_ = sign_in()["access_token"];
    return token_;
  }

  // Adds the current token to the caller's headers and sends the request. Any method not named
  // below is sent as GET, and for GET and DELETE the body is not used.
  Answer api(const std::string& method, const std::string& path, const json& body = nullptr,
             httplib::Headers headers = {}) {
    headers.emplace("Authorization", "Bearer " + access_token());
    auto http = client();
    const std::string text = body.is_null() ? "" : body.dump();
    if (method == "POST") return answer_of(http.Post(path, headers, text, "application/json"));
    if (method == "PUT") return answer_of(http.Put(path, headers, text, "application/json"));
    if (method == "PATCH") return answer_of(http.Patch(path, headers, text, "application/json"));
    if (method == "DELETE") return answer_of(http.Delete(path, headers));
    return answer_of(http.Get(path, headers));
  }

  Answer insert(const json& event) { return api("POST", kEvents + "?sendUpdates=none", event); }

  // Every item of a listing, following nextPageToken; counts the pages.
  std::vector<std::string> listed_ids(const std::string& query, int* pages = nullptr) {
    std::vector<std::string> ids;
    std::string token;
    // Asks again with each nextPageToken until an answer has none, and that page's number is the
    // count. Four events at two per page give pages 1 and 2, with the token missing on the second.
    for (int page = 1;; ++page) {
      const Answer answer =
          api("GET", kEvents + "?" + query + (token.empty() ? "" : "&pageToken=" + token));
      EXPECT_EQ(answer.status, 200) << answer.body;
      for (const auto& item : answer.body["items"]) ids.push_back(item["id"]);
      if (!answer.body.contains("nextPageToken")) {
        if (pages) *pages = page;
        return ids;
      }
      token = answer.body["nextPageToken"];
    }
  }

  FakeGoogleProcess fake_;
  std::string client_id_;
  std::string token_;
};

// --- OAuth ---------------------------------------------------------------------------------

TEST_F(FakeGoogleTest, CodeFlowWithPkceGivesTokensForTheAccountAndPassesStateThrough) {
  const auto [status, redirect] = authorize();
  ASSERT_EQ(status, 302);
  EXPECT_EQ(redirect.at("state"), "state &=/1");
  // Google's authorization codes begin with "4/", and clients have to carry the slash through
  // encoding.
  EXPECT_EQ(redirect.at("code").rfind("4/", 0), 0u);

  const Answer tokens = exchange(redirect.at("code"));
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_EQ(tokens.body["token_type"], "Bearer");
  EXPECT_GT(tokens.body["expires_in"].get<int>(), 0);
  EXPECT_TRUE(tokens.body.contains("refresh_token"));
  EXPECT_NE(tokens.body["scope"].get<std::string>().find(kCalendarScope), std::string::npos);
  // The claims have to fit this sign-in: the chosen account's address, this client as the audience
  // and an expiry after the time of issue.
  const json claims = id_token_payload(tokens.body["id_token"]);
  EXPECT_EQ(claims["email"], kAlice);
  EXPECT_EQ(claims["email_verified"], true);
  EXPECT_EQ(claims["aud"], client_id_);
  EXPECT_EQ(claims["iss"], "https://accounts.google.com");
  EXPECT_FALSE(claims["sub"].get<std::string>().empty());
  EXPECT_GT(claims["exp"].get<long>(), claims["iat"].get<long>());

  // Stored so that the next call tests the token just issued; otherwise api would sign in a second
  // time and use another.
  token_ = tokens.body["access_token"];
  const Answer userinfo = api("GET", "/oauth2/v2/userinfo");
  ASSERT_EQ(userinfo.status, 200);
  EXPECT_EQ(userinfo.body["email"], kAlice);
  // The id token and the userinfo endpoint have to agree on the account's id, since a client may
  // learn it from either.
  EXPECT_EQ(userinfo.body["id"], claims["sub"]);

  // A code is good for one exchange, so sending the same request again is refused.
  const Answer again = exchange(redirect.at("code"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "invalid_grant");
}

TEST_F(FakeGoogleTest, CodeExchangeRefusesWhatDoesNotMatchTheAuthorization) {
  // form holds what differs from a good exchange. An empty description means that the text is not
  // compared, and spends_code says whether the real code is used up afterwards.
  struct Case {
    const char* name;
    Form form;
    const char* error;
    const char* description;
    bool spends_code;
  };
  // 64 characters of the permitted alphabet, so it is a well-formed verifier and is refused for
  // not matching the challenge.
  const std::string other_verifier(64, 'x');
  const std::vector<Case> cases = {
      {"wrong verifier", {{"code_verifier", other_verifier}}, "invalid_grant",
       "Invalid code verifier.", true},
      {"no verifier", {{"code_verifier", ""}}, "invalid_grant", "Missing code verifier.", true},
      {"other redirect", {{"redirect_uri", "http://localhost:9/"}}, "redirect_uri_mismatch", "",
       true},
      {"unknown code", {{"code", "4/0Anothing"}}, "invalid_grant", "Malformed auth code.", false},
      {"other client", {{"client_id", "someone-else"}}, "invalid_client", "", false},
  };
  for (const auto& test_case : cases) {
    // Each case gets a fresh code, because the one before may have been spent.
    const auto [status, redirect] = authorize();
    Form form{{"grant_type", "authorization_code"}, {"code", redirect.at("code")},
              {"code_verifier", kVerifier}, {"redirect_uri", kRedirect}};
    // Overrides the good form. An empty value is sent as an empty parameter here, unlike in
    // authorize, where it removes the parameter.
    for (const auto& [name, value] : test_case.form) form[name] = value;
    const Answer answer = post_token(form);
    EXPECT_GE(answer.status, 400) << test_case.name;
    EXPECT_EQ(answer.body["error"], test_case.error) << test_case.name;
    // Looks at the first character, which is NUL for an empty description.
    if (*test_case.description) {
      EXPECT_EQ(answer.body["error_description"], test_case.description) << test_case.name;
    }
    // A code is spent by a failed exchange too.
    EXPECT_EQ(exchange(redirect.at("code")).status, test_case.spends_code ? 400 : 200)
        << test_case.name;
  }
}

// Each case breaks one parameter of an otherwise good sign-in. The error has to stay on the page
// even when the redirect address itself is good, as with an unknown scope or a missing challenge.
TEST_F(FakeGoogleTest, AuthorizationPageShowsErrorsWithoutRedirecting) {
  const std::vector<std::pair<const char*, Form>> cases = {
      {"unknown client", {{"client_id", "nobody"}}},
      {"redirect not on loopback", {{"redirect_uri", "https://example.com/cb"}}},
      {"redirect over https", {{"redirect_uri", "https://localhost:8123/"}}},
      {"implicit flow", {{"response_type", "token"}}},
      {"no scope", {{"scope", ""}}},
      {"unknown scope", {{"scope", "https://www.googleapis.com/auth/drive"}}},
      {"no PKCE", {{"code_challenge", ""}}},
      {"plain PKCE", {{"code_challenge_method", "plain"}}},
      {"prompt none with another", {{"prompt", "none consent"}}},
  };
  for (const auto& [name, changes] : cases) {
    const auto [status, redirect] = authorize(changes);
    // The lower bound also rules out status 0, so a service that does not answer cannot pass for
    // one that refuses.
    EXPECT_GE(status, 400) << name;
    EXPECT_TRUE(redirect.empty()) << name;
  }
}

TEST_F(FakeGoogleTest, RefusedSignInRedirectsWithAccessDenied) {
  // Armed before authorize, because the service applies it to the next sign-in that arrives.
  fake_.admin("POST", "/_sim/next-sign-in", {{"refuse", true}});
  const auto [status, redirect] = authorize();
  EXPECT_EQ(status, 302);
  EXPECT_EQ(redirect.at("error"), "access_denied");
  EXPECT_EQ(redirect.at("state"), "state &=/1");
  EXPECT_FALSE(redirect.contains("code"));
  // The refusal was for one sign-in only.
  EXPECT_TRUE(authorize().second.contains("code"));
}

// Three sign-ins in order: the hint alone picks Bob, an account chosen through the admin surface
// beats a hint for Alice, and the third shows that the choice was spent, since the hint counts
// again.
TEST_F(FakeGoogleTest, ChosenAccountWinsOverTheLoginHint) {
  fake_.add_account(kBob, json::array());
  const auto email_of = [](const json& tokens) {
    return id_token_payload(tokens["id_token"])["email"].get<std::string>();
  };
  EXPECT_EQ(email_of(sign_in({{"login_hint", kBob}})), kBob);
  fake_.admin("POST", "/_sim/next-sign-in", {{"email", kBob}});
  EXPECT_EQ(email_of(sign_in({{"login_hint", kAlice}})), kBob);
  EXPECT_EQ(email_of(sign_in({{"login_hint", kAlice}})), kAlice);
}

// The cases share one service and build on each other. The first gives consent but asks for online
// access, so it gets no refresh token; the second is offline, yet consent is already there; the
// third asks for consent again and gets one. In another order the expected values would not hold.
TEST_F(FakeGoogleTest, RefreshTokenComesWithOfflineAccessOnFirstConsentOrWhenConsentIsAsked) {
  const std::vector<std::tuple<const char*, Form, bool>> sign_ins = {
      {"online first consent", {{"access_type", "online"}, {"prompt", ""}}, false},
      {"offline, consent given before", {{"prompt", ""}}, false},
      {"offline, consent asked again", {{"prompt", "consent"}}, true},
  };
  for (const auto& [name, changes, has_refresh_token] : sign_ins) {
    EXPECT_EQ(sign_in(changes).contains("refresh_token"), has_refresh_token) << name;
  }
  // Revoking the application's access makes the next sign-in a first consent again.
  fake_.admin("POST", "/_sim/revoke", {{"email", kAlice}});
  // The access type is still the default "offline", and the prompt is dropped, so the refresh
  // token can come from the first consent alone.
  EXPECT_TRUE(sign_in({{"prompt", ""}}).contains("refresh_token"));
}

TEST_F(FakeGoogleTest, RefreshWorksUntilTheAccountIsRevoked) {
  const json tokens = sign_in();
  const Answer refreshed =
      post_token({{"grant_type", "refresh_token"}, {"refresh_token", tokens["refresh_token"]}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  EXPECT_NE(refreshed.body["access_token"], tokens["access_token"]);
  // The answer to a refresh has no new refresh token, so a client has to keep the one it holds.
  EXPECT_FALSE(refreshed.body.contains("refresh_token"));
  // The calls from here on use the refreshed token, first to show that it works and later that
  // revoking reaches it too.
  token_ = refreshed.body["access_token"];
  EXPECT_EQ(api("GET", "/calendar/v3/users/me/calendarList").status, 200);

  fake_.admin("POST", "/_sim/revoke", {{"email", kAlice}});
  const Answer revoked =
      post_token({{"grant_type", "refresh_token"}, {"refresh_token", tokens["refresh_token"]}});
  EXPECT_EQ(revoked.status, 400);
  EXPECT_EQ(revoked.body["error"], "invalid_grant");
  EXPECT_EQ(revoked.body["error_description"], "Token has been expired or revoked.");
  // Revoking ends access tokens that have not expired as well: the same call answered 200 above.
  const Answer refused = api("GET", "/calendar/v3/users/me/calendarList");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.reason(), "authError");
}

TEST_F(FakeGoogleTest, ApiCallsNeedAValidBearerTokenWithTheRightScope) {
  const std::string list = "/calendar/v3/users/me/calendarList";
  // This client is used directly because api would add a token.
  auto http = client();
  const Answer missing = answer_of(http.Get(list));
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.reason(), "required");
  EXPECT_EQ(missing.body["error"]["status"], "UNAUTHENTICATED");

  // A non-empty token_ keeps api from signing in, so the made-up token is what gets sent.
  token_ = "ya29.forged";
  EXPECT_EQ(api("GET", list).reason(), "authError");

  // With a lifetime of 0 the next token has expired by the time it is used. The normal lifetime is
  // set again below, before the sign-in for the scope check, so that its refusal cannot come from
  // expiry.
  fake_.admin("POST", "/_sim/token-lifetime", {{"seconds", 0}});
  token_ = sign_in()["access_token"];
  EXPECT_EQ(api("GET", list).status, 401);

  fake_.admin("POST", "/_sim/token-lifetime", {{"seconds", 3600}});
  // This token is valid but does not cover the calendar, which is why the answer is 403 and not
  // the 401 of a missing, unknown or expired one.
  token_ = sign_in({{"scope", "openid email"}})["access_token"];
  const Answer narrow = api("GET", list);
  EXPECT_EQ(narrow.status, 403);
  EXPECT_EQ(narrow.reason(), "insufficientPermissions");
}

// --- Calendar list and events -------------------------------------------------------------

TEST_F(FakeGoogleTest, CalendarListPagesAndMarksOnlyThePrimaryCalendar) {
  // Adding the account again extends it: with the two calendars of the fixture it now has three,
  // which fill one page of two and leave one for the next.
  fake_.add_account(kAlice, json::array({{{"id", "c3@group.calendar.google.com"}}}));
  const Answer first = api("GET", "/calendar/v3/users/me/calendarList?maxResults=2");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(first.body["items"].size(), 2u);
  EXPECT_EQ(first.body["items"][0]["primary"], true);
  // The member is left out for other calendars, not sent as false.
  EXPECT_FALSE(first.body["items"][1].contains("primary"));
  const Answer second = api("GET", "/calendar/v3/users/me/calendarList?maxResults=2&pageToken=" +
                                       first.body["nextPageToken"].get<std::string>());
  ASSERT_EQ(second.body["items"].size(), 1u);
  EXPECT_EQ(second.body["items"][0]["id"], "c3@group.calendar.google.com");
  EXPECT_FALSE(second.body.contains("nextPageToken"));
}

// Ids take the digits and the letters a to v, 5 to 1024 characters long. The table sits on both
// sides of each limit: 4 and 5 characters, 1024 and 1025, "v" and "w", and small against capital
// letters.
TEST_F(FakeGoogleTest, ClientChosenIdsFollowBase32hexAndStayTakenAfterDelete) {
  const std::vector<std::pair<std::string, int>> ids = {
      {"abcd", 400},               {"abcde", 200},
      {"tv0123456789", 200},       {"TV0123456789", 400},
      {"tw0123456789", 400},       {"tv-0123456789", 400},
      {std::string(1024, 'a'), 200}, {std::string(1025, 'b'), 400},
  };
  for (const auto& [id, status] : ids) {
    const Answer answer = insert(event_at(id, "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z"));
    // The message shows the first 20 characters, since two of the ids are over a thousand long.
    EXPECT_EQ(answer.status, status) << id.substr(0, 20);
    if (status == 400) {
      EXPECT_EQ(answer.reason(), "invalid") << id.substr(0, 20);
    }
  }
  // The table above already inserted this id, so the insert is a duplicate even with other times.
  const json event = event_at("tv0123456789", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z");
  EXPECT_EQ(insert(event).reason(), "duplicate");
  ASSERT_EQ(api("DELETE", kEvents + "/tv0123456789?sendUpdates=none").status, 204);
  // Deleting does not free the id. A client that derives ids from its own data has to expect 409
  // when it creates a deleted event again.
  const Answer after_delete = insert(event);
  EXPECT_EQ(after_delete.status, 409);
  EXPECT_EQ(after_delete.body["error"]["message"], "The requested identifier already exists.");
}

TEST_F(FakeGoogleTest, DeletedEventIsKeptAsCancelledFor410AndGet) {
  ASSERT_EQ(insert(event_at("gone01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z")).status,
            200);
  EXPECT_EQ(api("DELETE", kEvents + "/gone01").status, 204);

  const Answer fetched = api("GET", kEvents + "/gone01");
  ASSERT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body["status"], "cancelled");
  // The event keeps its content after the deletion; what changes is its status.
  EXPECT_EQ(fetched.body["summary"], "Event gone01");

  // Deleting twice gives 410 and an id that was not used gives 404, so a client can tell "already
  // gone" from "unknown".
  const Answer again = api("DELETE", kEvents + "/gone01");
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.reason(), "deleted");
  EXPECT_EQ(api("DELETE", kEvents + "/never01").status, 404);
  EXPECT_EQ(api("GET", kEvents + "/never01").reason(), "notFound");

  // A plain listing leaves cancelled events out, and showDeleted brings them back.
  EXPECT_TRUE(listed_ids("").empty());
  EXPECT_EQ(listed_ids("showDeleted=true"), std::vector<std::string>{"gone01"});
}

TEST_F(FakeGoogleTest, MoveTakesTheEventWithItsIdToAnotherWritableCalendarOfTheSameUser) {
  // Gives Alice a calendar that she can see but not write to, for the refused move.
  fake_.add_account(kAlice, json::array({{{"id", "shared@example.com"},
                                          {"summary", "Shared"},
                                          {"access_role", "reader"}}}));
  const Answer created = insert(event_at("move01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z"));
  ASSERT_EQ(created.status, 200);
  // Ends in "destination=", so each call below appends an encoded calendar id.
  const std::string move = kEvents + "/move01/move?sendUpdates=none&destination=";

  // Refused without a change: a destination the user cannot write or does not see.
  EXPECT_EQ(api("POST", move + "shared%40example.com").reason(), "requiredAccessLevel");
  EXPECT_EQ(api("POST", move + "nobody%40example.com").status, 404);
  EXPECT_EQ(api("POST", kEvents + "/never01/move?destination=alice%40example.com").status, 404);

  // The event still being there to move shows that the refusals above changed nothing.
  const Answer moved = api("POST", move + "alice%40example.com");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body["id"], "move01");
  EXPECT_EQ(moved.body["summary"], "Event move01");
  EXPECT_EQ(moved.body["organizer"]["email"], kAlice);
  // A move counts as a write, so an ETag read before it is out of date afterwards.
  EXPECT_NE(moved.body["etag"], created.body["etag"]);
  const std::string alice_events = "/calendar/v3/calendars/alice%40example.com/events";
  EXPECT_EQ(api("GET", alice_events + "/move01").body["etag"], moved.body["etag"]);
  // Nothing of it stays behind, not even a cancelled event.
  EXPECT_EQ(api("GET", kEvents + "/move01").status, 404);
  EXPECT_TRUE(listed_ids("showDeleted=true").empty());
  // The same move sent again finds no event in the old calendar. A client that repeats it after a
  // lost answer has to look in the destination.
  EXPECT_EQ(api("POST", move + "alice%40example.com").status, 404);

  // Only events of type "default" move.
  ASSERT_EQ(insert({{"id", "absent01"},
                    {"eventType", "outOfOffice"},
                    {"start", {{"dateTime", "2026-03-02T09:00:00Z"}}},
                    {"end", {{"dateTime", "2026-03-02T10:00:00Z"}}}})
                .status,
            200);
  const Answer refused = api("POST", kEvents + "/absent01/move?destination=alice%40example.com");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.reason(), "invalid");
  // The refused event is still in its old calendar.
  EXPECT_EQ(api("GET", kEvents + "/absent01").status, 200);

  // The log is searched for the refused move. Its path is decoded there, so the comparison uses
  // kWork with a plain "@" and not the form in kEvents.
  const json logged = fake_.admin("GET", "/_sim/requests");
  const auto move_logged = std::find_if(logged.begin(), logged.end(), [](const json& entry) {
    return entry["path"] == "/calendar/v3/calendars/" + kWork + "/events/absent01/move";
  });
  // ASSERT, because the line below reads through the iterator and must not do so at the end of the
  // log.
  ASSERT_NE(move_logged, logged.end());
  EXPECT_EQ((*move_logged)["status"], 400);
}

TEST_F(FakeGoogleTest, EtagChangesOnEveryWriteAndIfMatchGuardsWrites) {
  const Answer created = insert(event_at("etag01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z"));
  ASSERT_EQ(created.status, 200);
  const std::string first = created.body["etag"];
  // The quotes are part of the ETag. Tests send it back in If-Match exactly as received.
  EXPECT_EQ(first.front(), '"');

  const Answer patched =
      api("PATCH", kEvents + "/etag01", {{"summary", "Renamed"}}, {{"If-Match", first}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  const std::string second = patched.body["etag"];
  EXPECT_NE(second, first);

  // The first ETag was replaced by the patch above, so this write is refused with 412.
  const Answer stale = api("PATCH", kEvents + "/etag01", {{"summary", "Lost"}}, {{"If-Match", first}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.reason(), "conditionNotMet");

  // A change behind the client's back moves the ETag too.
  fake_.admin("PATCH", "/_sim/calendars/" + kWork + "/events/etag01", {{"location", "Elsewhere"}});
  // The second ETag was current until the admin change, so it fails now, although this client has
  // made no write since.
  EXPECT_EQ(api("DELETE", kEvents + "/etag01", nullptr, {{"If-Match", second}}).status, 412);
  const Answer current = api("GET", kEvents + "/etag01");
  // "Renamed" shows that the refused patch wrote nothing, and the event being there with its new
  // location shows that the refused delete did not go through.
  EXPECT_EQ(current.body["summary"], "Renamed");
  EXPECT_EQ(current.body["location"], "Elsewhere");
  EXPECT_EQ(api("DELETE", kEvents + "/etag01", nullptr, {{"If-Match", current.body["etag"]}}).status,
            204);
}

TEST_F(FakeGoogleTest, PatchMergesObjectsAndReplacesArraysWhileUpdateReplacesEverything) {
  // The event has one of each kind that the two methods treat differently: plain text, a nested
  // object, a list, and an object that holds a list.
  json event = event_at("merge01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z");
  event["location"] = "Room 1";
  event["description"] = "Notes";
  event["extendedProperties"] = {{"private", {{"tavrinSource", "a"}, {"other", "b"}}}};
  event["attendees"] = {{{"email", "x@example.com.invalid"}}, {{"email", "y@example.com.invalid"}}};
  event["reminders"] = {{"useDefault", false},
                        {"overrides", {{{"method", "popup"}, {"minutes", 10}},
                                       {{"method", "email"}, {"minutes", 60}}}}};
  ASSERT_EQ(insert(event).status, 200);

  // The patch names one of two private properties, one attendee in place of two, one override in
  // place of two, and null for the description.
  const Answer patched = api("PATCH", kEvents + "/merge01",
                             {{"extendedProperties", {{"private", {{"other", "B"}}}}},
                              {"attendees", {{{"email", "z@example.com.invalid"}}}},
                              {"reminders", {{"overrides", {{{"method", "popup"}, {"minutes", 5}}}}}},
                              {"description", nullptr}});
  ASSERT_EQ(patched.status, 200) << patched.body;
  const json& merged = patched.body;
  // Objects are merged key by key, so the source tag that the patch does not mention survives next
  // to the changed value.
  EXPECT_EQ(merged["extendedProperties"]["private"],
            json({{"tavrinSource", "a"}, {"other", "B"}}));
  // Lists are replaced as a whole: the two earlier attendees are gone, and the new one is not
  // appended to them.
  ASSERT_EQ(merged["attendees"].size(), 1u);
  EXPECT_EQ(merged["attendees"][0]["email"], "z@example.com.invalid");
  EXPECT_EQ(merged["reminders"]["useDefault"], false);
  EXPECT_EQ(merged["reminders"]["overrides"].size(), 1u);
  EXPECT_EQ(merged["location"], "Room 1");
  // Null in a patch removes the member.
  EXPECT_FALSE(merged.contains("description"));

  const Answer replaced = api("PUT", kEvents + "/merge01",
                              event_at("ignored", "2026-03-01T09:00:00Z", "2026-03-01T11:00:00Z"));
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  // The id in the path decides; the one in the body of the update is ignored.
  EXPECT_EQ(replaced.body["id"], "merge01");
  EXPECT_FALSE(replaced.body.contains("location"));
  EXPECT_FALSE(replaced.body.contains("extendedProperties"));
  // An update without reminders brings the calendar's defaults back, where the patch had kept
  // useDefault at false.
  EXPECT_EQ(replaced.body["reminders"], json({{"useDefault", true}}));
}

TEST_F(FakeGoogleTest, WritesAreCheckedLikeGoogleChecksThem) {
  const json good = event_at("check01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z");
  // Each change is merged into a good event, so each case has one thing wrong, and the reason in
  // the third place has to name it.
  const std::vector<std::tuple<const char*, json, const char*>> cases = {
      {"no end", {{"end", nullptr}}, "required"},
      {"end before start", {{"end", {{"dateTime", "2026-03-01T08:00:00Z"}}}}, "timeRangeEmpty"},
      {"mixed kinds", {{"end", {{"date", "2026-03-02"}}}}, "invalid"},
      {"no zone", {{"start", {{"dateTime", "2026-03-01T09:00:00"}}}}, "required"},
      {"defaults and overrides",
       {{"reminders", {{"useDefault", true}, {"overrides", {{{"method", "popup"}, {"minutes", 5}}}}}}},
       "cannotUseDefaultRemindersAndSpecifyOverride"},
      {"attendee without address", {{"attendees", {{{"displayName", "X"}}}}}, "required"},
  };
  for (const auto& [name, change, reason] : cases) {
    json event = good;
    // A JSON merge patch removes members set to null and merges objects. The "no end" case
    // therefore loses its end, while "mixed kinds" keeps its dateTime and gets a date beside it.
    event.merge_patch(change);
    const Answer answer = insert(event);
    EXPECT_EQ(answer.status, 400) << name;
    EXPECT_EQ(answer.reason(), reason) << name;
  }
  // Sent without api, which would label the body as JSON. The event is a good one, so the refusal
  // comes from the content type.
  httplib::Headers authorized{{"Authorization", "Bearer " + access_token()}};
  auto http = client();
  EXPECT_EQ(answer_of(http.Post(kEvents, authorized, good.dump(),
                                "application/x-www-form-urlencoded"))
                .status,
            400);
  // The good event can be stored under the id that all the refused ones used, so none of them took
  // it.
  ASSERT_EQ(insert(good).status, 200);
  // Members holding Google's defaults are left out of its answers.
  json with_defaults = event_at("check02", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z");
  with_defaults["visibility"] = "default";
  with_defaults["transparency"] = "opaque";
  // A client that compares its own event with the stored one has to treat these missing members as
  // the defaults it sent.
  const Answer defaults = insert(with_defaults);
  EXPECT_FALSE(defaults.body.contains("visibility"));
  EXPECT_FALSE(defaults.body.contains("transparency"));
}

// The window runs from 09:00 to 18:00 UTC and its edges are exclusive: an event that ends at 09:00
// or starts at 18:00 is left out. "inside" is written with +01:00, so its 10:00 is 09:00 UTC, and
// the all-day event overlaps the whole window.
TEST_F(FakeGoogleTest, ListReturnsEventsThatOverlapTheWindowAcrossPages) {
  const std::vector<json> events = {
      event_at("endsatmin", "2026-03-01T08:00:00Z", "2026-03-01T09:00:00Z"),
      event_at("overlapsmin", "2026-03-01T08:30:00Z", "2026-03-01T09:30:00Z"),
      event_at("inside", "2026-03-01T10:00:00+01:00", "2026-03-01T11:00:00+01:00"),
      event_at("overlapsend", "2026-03-01T17:30:00Z", "2026-03-01T18:30:00Z"),
      event_at("startsatend", "2026-03-01T18:00:00Z", "2026-03-01T19:00:00Z"),
      {{"id", "dateevent"}, {"start", {{"date", "2026-03-01"}}}, {"end", {{"date", "2026-03-02"}}}},
  };
  for (const auto& event : events) ASSERT_EQ(insert(event).status, 200) << event["id"];

  const std::string window = "timeMin=2026-03-01T09:00:00Z&timeMax=2026-03-01T18:00:00Z";
  // The four that match, in the order they were inserted; by start time the all-day event would
  // come first.
  const std::vector<std::string> expected = {"overlapsmin", "inside", "overlapsend", "dateevent"};
  int pages = 0;
  EXPECT_EQ(listed_ids(window + "&singleEvents=true&maxResults=2", &pages), expected);
  // Four events at two per page. The last page is full and still has no token, so no empty third
  // page follows.
  EXPECT_EQ(pages, 2);
  // Google may answer short pages; the admin knob makes every page short.
  fake_.admin("POST", "/_sim/page-size", {{"max", 1}});
  EXPECT_EQ(listed_ids(window + "&singleEvents=true&maxResults=2500", &pages), expected);
  // With the cap of 1, four events take four pages although the request allows 2500. A client has
  // to follow the token and not judge by how full a page is.
  EXPECT_EQ(pages, 4);

  // A page token belongs to the query that gave it; used with another timeMin it is refused.
  const Answer first = api("GET", kEvents + "?" + window + "&maxResults=1");
  const Answer foreign_token = api("GET", kEvents + "?timeMin=2026-01-01T00:00:00Z&pageToken=" +
                                              first.body["nextPageToken"].get<std::string>());
  EXPECT_EQ(foreign_token.status, 400);
  const Answer empty = api("GET", kEvents + "?timeMin=2026-03-02T00:00:00Z&timeMax=2026-03-01T00:00:00Z");
  EXPECT_EQ(empty.reason(), "timeRangeEmpty");
  // A time without "Z" or an offset is refused, as it does not name one instant.
  EXPECT_EQ(api("GET", kEvents + "?timeMin=2026-03-01T09:00:00").status, 400);
}

TEST_F(FakeGoogleTest, ListFiltersByPrivateExtendedPropertyAndExpandsSeries) {
  // Two events, one with a private tag and one that repeats, so that each query below can pick one
  // of them.
  json tagged = event_at("tagged01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z");
  tagged["extendedProperties"] = {{"private", {{"tavrinSource", "hx:1"}}}};
  ASSERT_EQ(insert(tagged).status, 200);
  json series = {{"id", "series01"},
                 {"start", {{"dateTime", "2026-03-02T09:00:00"}, {"timeZone", "Europe/Berlin"}}},
                 {"end", {{"dateTime", "2026-03-02T10:00:00"}, {"timeZone", "Europe/Berlin"}}},
                 {"recurrence", {"RRULE:FREQ=WEEKLY;COUNT=3"}}};
  ASSERT_EQ(insert(series).status, 200);

  // The filter is the encoded form of "tavrinSource=hx:1"; its "=" has to be %3D to stay inside
  // the parameter's value.
  EXPECT_EQ(listed_ids("privateExtendedProperty=tavrinSource%3Dhx%3A1"),
            std::vector<std::string>{"tagged01"});
  // Without singleEvents a series is listed once, under its own id. The tagged event ended before
  // timeMin.
  EXPECT_EQ(listed_ids("timeMin=2026-03-02T00:00:00Z"), std::vector<std::string>{"series01"});
  // An instance's id is the series id, "_" and the start in UTC. Berlin is one hour ahead on these
  // dates, so 09:00 becomes 080000Z, and the weekly rule with a count of 3 gives the 2nd, 9th and
  // 16th.
  const std::vector<std::string> instances = {"series01_20260302T080000Z",
                                              "series01_20260309T080000Z",
                                              "series01_20260316T080000Z"};
  EXPECT_EQ(listed_ids("timeMin=2026-03-02T00:00:00Z&singleEvents=true"), instances);
  const Answer instance = api("GET", kEvents + "/series01_20260309T080000Z");
  EXPECT_EQ(instance.body["recurringEventId"], "series01");
}

// --- Faults and the request log ------------------------------------------------------------

TEST_F(FakeGoogleTest, FaultRuleFailsTheNextMatchingRequestsThenStops) {
  // Signs in before any rule is set. A later rule has no method or path, so it would hit whatever
  // request came next, a sign-in included.
  access_token();
  fake_.admin("POST", "/_sim/faults",
              {{"method", "GET"}, {"path_contains", "/events"}, {"status", 503}, {"count", 2}});
  // A request that does not match goes through and does not use up the rule's count of two.
  EXPECT_EQ(api("GET", "/calendar/v3/users/me/calendarList").status, 200);
  for (int i = 0; i < 2; ++i) {
    const Answer failed = api("GET", kEvents);
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body["error"]["code"], 503);
  }
  // The rule is spent after its two failures.
  EXPECT_EQ(api("GET", kEvents).status, 200);

  fake_.admin("POST", "/_sim/faults",
              {{"status", 403}, {"reason", "quotaExceeded"}, {"count", 1}});
  EXPECT_EQ(api("GET", kEvents).reason(), "quotaExceeded");

  // A rule with a delay and no status slows the request down and lets it succeed.
  fake_.admin("POST", "/_sim/faults", {{"path_contains", "/events"}, {"delay_ms", 300}, {"count", 1}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(api("GET", kEvents).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  // Five failures are armed and then cleared, so the next request already works.
  fake_.admin("POST", "/_sim/faults", {{"status", 500}, {"count", 5}});
  fake_.admin("DELETE", "/_sim/faults");
  EXPECT_EQ(api("GET", kEvents).status, 200);
}

// Google's per-user quota over a sliding window: what goes over it is refused in Google's shape,
// is not carried out and uses no quota; the requests of other users and of the admin surface are
// not counted.
TEST_F(FakeGoogleTest, QuotaRefusesTheRequestsOverItsWindowAndCountsOnlyThoseCarriedOut) {
  const std::string kStart = "2026-03-01T09:00:00Z";
  const std::string kEnd = "2026-03-01T10:00:00Z";
  struct Case {
    int status;
    const char* reason;
  };
  // The quota is tested with both statuses that Google uses for it. Setting it again in the second
  // round starts a new count; otherwise that round's first insert would already be refused.
  for (const Case& refusal : {Case{403, "userRateLimitExceeded"}, Case{429, "rateLimitExceeded"}}) {
    SCOPED_TRACE(refusal.status);
    fake_.admin("POST", "/_sim/quota",
                {{"limit", 3}, {"window_ms", 600000}, {"status", refusal.status}});
    // The first of the three requests that the limit allows, followed by two reads. In the first
    // round the sign-in takes place inside this call and does not count towards the limit.
    EXPECT_EQ(insert(event_at("quota0" + std::to_string(refusal.status), kStart, kEnd)).status,
              200);
    EXPECT_EQ(api("GET", kEvents).status, 200);
    EXPECT_EQ(api("GET", "/calendar/v3/users/me/calendarList").status, 200);
    // The ids differ per round ("quota1403", "quota1429"), so an event of one round cannot answer
    // for the other.
    const std::string refused_id = "quota1" + std::to_string(refusal.status);
    const Answer over = insert(event_at(refused_id, kStart, kEnd));
    EXPECT_EQ(over.status, refusal.status);
    EXPECT_EQ(over.body["error"]["errors"][0]["domain"], "usageLimits");
    EXPECT_EQ(over.reason(), refusal.reason);
    // Retry-After comes with 429 and not with 403, so a client cannot rely on it for the wait.
    EXPECT_EQ(over.headers.count("Retry-After"), refusal.status == 429 ? 1u : 0u);
    // Reads are refused like writes once the quota is used up. The window of 600000 ms is ten
    // minutes, so no earlier request drops out of it during the test.
    EXPECT_EQ(api("GET", kEvents + "/" + refused_id).status, refusal.status);
    // The refused insert was not carried out.
    const json stored = fake_.admin("GET", "/_sim/calendars/" + kWork + "/events");
    EXPECT_FALSE(std::any_of(stored.begin(), stored.end(),
                             [&](const json& event) { return event["id"] == refused_id; }));
  }
  // Another user has a quota of its own.
  fake_.add_account(kBob, json::array());
  fake_.admin("POST", "/_sim/next-sign-in", {{"email", kBob}});
  // Calls sign_in and not access_token, which would return Alice's stored token.
  const std::string bob_token = sign_in()["access_token"];
  auto http = client();
  const auto bobs = http.Get("/calendar/v3/users/me/calendarList",
                             {{"Authorization", "Bearer " + bob_token}});
  ASSERT_TRUE(bobs);
  EXPECT_EQ(bobs->status, 200);

  // A generous quota lets everything through again, and none (0) is no quota at all.
  fake_.admin("POST", "/_sim/quota", {{"limit", 0}});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(api("GET", kEvents).status, 200);
  // A negative limit, an empty window and a status other than the two for quotas are refused,
  // which admin reports as an exception.
  for (const json& bad : {json{{"limit", -1}}, json{{"window_ms", 0}}, json{{"status", 500}}}) {
    EXPECT_THROW(fake_.admin("POST", "/_sim/quota", bad), std::runtime_error) << bad;
  }
}

// The connection dies after the service read the request: the insert is done, the client has
// not a byte of the answer, and the log tells both.
TEST_F(FakeGoogleTest, DroppedAnswerCarriesTheRequestOutAndCutsTheConnection) {
  // Taken before the log is emptied, so that the sign-in is not among the entries counted below.
  const std::string token = access_token();
  fake_.admin("POST", "/_sim/faults",
              {{"method", "POST"}, {"body_contains", "\"lost01\""}, {"drop_answer", true},
               {"count", 1}});
  fake_.admin("DELETE", "/_sim/requests");
  // Also a POST, but its body does not hold the text the rule looks for, so it is answered and the
  // rule stays armed.
  EXPECT_EQ(insert(event_at("kept01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z")).status, 200);

  const std::string body =
      event_at("lost01", "2026-03-01T11:00:00Z", "2026-03-01T12:00:00Z").dump();
  // Sent over a bare socket, since an HTTP client would report an error without showing whether
  // part of an answer had arrived. The empty string is the whole of what came back.
  EXPECT_EQ(bytes_answered(fake_.port(), "POST " + kEvents + "?sendUpdates=none HTTP/1.1\r\n"
                                         "Host: 127.0.0.1\r\n"
                                         "Authorization: Bearer " + token + "\r\n"
                                         "Content-Type: application/json\r\n"
                                         "Content-Length: " + std::to_string(body.size()) +
                                         "\r\n\r\n" + body),
            "");
  // The event exists although the client was told nothing.
  EXPECT_EQ(api("GET", kEvents + "/lost01").status, 200);
  EXPECT_EQ(insert(event_at("lost01", "2026-03-01T11:00:00Z", "2026-03-01T12:00:00Z")).status,
            409);  // the rule is spent: a client that sends it again is answered

  const json log = fake_.requests();
  // The four are the kept insert, the dropped one, the read and the repeated insert, in that
  // order.
  ASSERT_EQ(log.size(), 4u) << log;
  EXPECT_FALSE(log[0].contains("answer_dropped"));
  EXPECT_EQ(log[1]["body"]["id"], "lost01");
  // The log has the status that the service reached, 200, next to the mark that it was not
  // delivered.
  EXPECT_EQ(log[1]["status"], 200);
  EXPECT_EQ(log[1]["answer_dropped"], true);
  EXPECT_EQ(log[3]["status"], 409);
  EXPECT_FALSE(log[3].contains("answer_dropped"));
}

// A test can see that a delayed request is inside the service before the delay ends.
TEST_F(FakeGoogleTest, RequestLogShowsARequestFromItsArrival) {
  // The rule below holds up any POST, and the token request is one, so the sign-in has to be over
  // first.
  access_token();
  fake_.admin("POST", "/_sim/faults",
              {{"method", "POST"}, {"delay_ms", 60000}, {"count", 1}});
  fake_.admin("DELETE", "/_sim/requests");
  // The insert blocks until it is answered, so it runs on a thread of its own while the test reads
  // the log. The token is already stored, so that thread does not sign in.
  auto slow = std::async(std::launch::async, [this] {
    return insert(event_at("slow01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z"));
  });
  ASSERT_TRUE(wait_until([this] { return !fake_.requests().empty(); }));
  const json waiting = fake_.requests();
  EXPECT_EQ(waiting[0]["body"]["id"], "slow01");
  // The entry is written on arrival and has no status until there is an answer; null is how a
  // waiting request is recognised.
  EXPECT_TRUE(waiting[0]["status"].is_null());

  // Stopping has to come before get(): the delay is 60 seconds, while the client gives up reading
  // after ten.
  EXPECT_EQ(fake_.stop(), 0);  // cuts the delay short
  // The held request is answered with 503 as the service ends, not just cut off.
  EXPECT_EQ(slow.get().status, 503);
}

TEST_F(FakeGoogleTest, RequestLogHoldsDecodedRequestsToGoogleOnly) {
  access_token();
  fake_.admin("DELETE", "/_sim/requests");
  const Answer created = insert(event_at("logged01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z"));
  api("PATCH", kEvents + "/logged01?sendUpdates=none", {{"summary", "x"}},
      {{"If-Match", created.body["etag"]}});
  // A call of the admin surface, made to show that it leaves no entry: the log below still has
  // two.
  fake_.admin("GET", "/_sim/calendars/" + kWork + "/events");

  const json log = fake_.requests();
  ASSERT_EQ(log.size(), 2u) << log;
  EXPECT_EQ(log[0]["method"], "POST");
  // The path is logged decoded and without its query, which has a member of its own.
  EXPECT_EQ(log[0]["path"], "/calendar/v3/calendars/" + kWork + "/events");
  EXPECT_EQ(log[0]["query"], json({{"sendUpdates", "none"}}));
  EXPECT_EQ(log[0]["body"]["id"], "logged01");
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(log[1]["method"], "PATCH");
  EXPECT_EQ(log[1]["headers"]["If-Match"], created.body["etag"]);

  fake_.admin("DELETE", "/_sim/requests");
  // The refresh token is unknown and the exchange fails, but the request is logged all the same,
  // with its form fields as a JSON object.
  post_token({{"grant_type", "refresh_token"}, {"refresh_token", "1//unknown"}});
  const json token_log = fake_.requests();
  ASSERT_EQ(token_log.size(), 1u);
  EXPECT_EQ(token_log[0]["body"]["grant_type"], "refresh_token");
}

TEST_F(FakeGoogleTest, AdminSurfaceSeesCancelledEventsAndInsertsForeignOnes) {
  ASSERT_EQ(insert(event_at("mine01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z")).status, 200);
  api("DELETE", kEvents + "/mine01");
  // Puts in an event organised by someone else, as if it had come from outside the client.
  fake_.admin("POST", "/_sim/calendars/" + kWork + "/events",
              {{"id", "foreign01"},
               {"organizer", {{"email", "carol@example.com"}}},
               {"start", {{"date", "2026-03-03"}}},
               {"end", {{"date", "2026-03-04"}}}});

  const json all = fake_.admin("GET", "/_sim/calendars/" + kWork + "/events");
  // Both events are there in the order they were made, the cancelled one included, while the
  // listing at the end shows the foreign one alone.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["status"], "cancelled");
  EXPECT_EQ(all[1]["organizer"]["email"], "carol@example.com");
  EXPECT_EQ(listed_ids(""), std::vector<std::string>{"foreign01"});
}

// --- Batch requests ---------------------------------------------------------------------------

// One call of a batch: the part's headers, then the call as a whole HTTP request;
// `extra_headers` are "Name: value\r\n" lines of the call itself.
std::string batch_part(const std::string& method, const std::string& target,
                       const json& body = nullptr, const std::string& content_id = "",
                       const std::string& extra_headers = "") {
  // The part's own headers end with an empty line, and the call's request line follows. Content-ID
  // is left out when empty, so the answer to such a part can be checked for having none.
  std::string part = "Content-Type: application/http\r\n";
  if (!content_id.empty()) part += "Content-ID: " + content_id + "\r\n";
  part += "\r\n" + method + " " + target + " HTTP/1.1\r\n" + extra_headers;
  // Without a body the call ends with the empty line that closes its headers.
  if (body.is_null()) return part + "\r\n";
  const std::string text = body.dump();
  // The length covers the JSON alone. The last line break is not part of the body; it sets the
  // next boundary on a line of its own.
  return part + "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text + "\r\n";
}

// Two parts with the boundary "b1" become "--b1", first part, "--b1", second part and the closing
// "--b1--". Each part has to end in a line break, as those of batch_part do.
std::string batch_body(const std::vector<std::string>& parts, const std::string& boundary) {
  std::string body;
  for (const auto& part : parts) body += "--" + boundary + "\r\n" + part;
  return body + "--" + boundary + "--\r\n";
}

// One part of a batch's answer, read back from the wire.
struct BatchAnswerPart {
  // Empty when the part came without a Content-ID.
  std::string content_id;
  int status = 0;
  std::map<std::string, std::string> headers;  // of the call's answer
  // Kept as received, so that the tests can check its length and layout; body() parses it anew on
  // each call.
  std::string body_text;

  json body() const { return json::parse(body_text, nullptr, false); }
  // Goes through Answer, so the error of a call in a batch is read by the same rule as that of a
  // direct one.
  std::string reason() const { return Answer{status, body(), {}}.reason(); }
};

// "Name: value" lines up to a blank line, taken off the front of `text`.
std::map<std::string, std::string> take_header_lines(std::string& text) {
  std::map<std::string, std::string> headers;
  // Position 0 means that an empty line is next and the headers are over. From "A: 1\r\n\r\nrest"
  // one line is taken, then the loop stops in front of "\r\n" and the text left is "rest".
  for (auto end = text.find("\r\n"); end != 0 && end != std::string::npos;
       end = text.find("\r\n")) {
    const std::string line = text.substr(0, end);
    const auto colon = line.find(": ");
    headers[line.substr(0, colon)] = line.substr(colon + 2);
    text.erase(0, end + 2);
  }
  // Removes the empty line, so that what is left starts with whatever follows the headers.
  if (text.rfind("\r\n", 0) == 0) text.erase(0, 2);
  return headers;
}

// Takes the text by value because it is eaten from the front: the part's headers, the status line
// and the call's headers. What is left is the body.
BatchAnswerPart read_answer_part(std::string text) {
  BatchAnswerPart part;
  const auto part_headers = take_header_lines(text);
  EXPECT_EQ(part_headers.at("Content-Type"), "application/http");
  if (part_headers.contains("Content-ID")) part.content_id = part_headers.at("Content-ID");
  const auto status_line_end = text.find("\r\n");
  const std::string status_line = text.substr(0, status_line_end);
  EXPECT_EQ(status_line.rfind("HTTP/1.1 ", 0), 0u) << status_line;
  // "HTTP/1.1 " is nine characters long, so the three digits of "HTTP/1.1 409 Conflict" start at
  // 9.
  part.status = std::stoi(status_line.substr(9, 3));
  text.erase(0, status_line_end + 2);
  part.headers = take_header_lines(text);
  part.body_text = text;
  return part;
}

// The parts of a multipart/mixed answer, split at the boundary its Content-Type names.
std::vector<BatchAnswerPart> batch_answer_parts(const httplib::Result& result) {
  // A missing or refused answer gives no parts, and the callers check the number before they use
  // an index.
  if (!result || result->status != 200) return {};
  const std::string type = result->get_header_value("Content-Type");
  EXPECT_EQ(type.rfind("multipart/mixed; boundary=", 0), 0u) << type;
  // The 9 is the length of "boundary=". The delimiter is that value with "--" in front.
  const std::string delimiter = "--" + type.substr(type.find("boundary=") + 9);
  const std::string& body = result->body;
  // The answer has to end with the closing delimiter. The 4 counts the "--" and the line break
  // after it.
  EXPECT_EQ(body.substr(body.size() - delimiter.size() - 4), delimiter + "--\r\n");
  std::vector<BatchAnswerPart> parts;
  for (auto at = body.find(delimiter + "\r\n"); at != std::string::npos;) {
    const auto start = at + delimiter.size() + 2;
    // The line break in front of a delimiter belongs to the delimiter. Leaving it out of the part
    // keeps the body's size equal to its Content-Length.
    const auto next = body.find("\r\n" + delimiter, start);
    parts.push_back(read_answer_part(body.substr(start, next - start)));
    // Goes on from the end of this part. The closing delimiter has "--" where a line break is
    // looked for, so it does not match and the loop ends.
    at = body.find(delimiter + "\r\n", next);
  }
  return parts;
}

// Adds sending and reading whole batches. The single-request helpers stay in use, so that a call
// in a batch can be compared with the same call made directly.
class FakeGoogleBatchTest : public FakeGoogleTest {
 protected:
  // The token is on the envelope, and calls without an Authorization of their own are made with
  // it. query goes on the envelope's address too.
  httplib::Result send_batch(const std::vector<std::string>& parts, const std::string& query = "") {
    auto http = client();
    return http.Post("/batch/calendar/v3" + query, {{"Authorization", "Bearer " + access_token()}},
                     batch_body(parts, "call_boundary"), "multipart/mixed; boundary=call_boundary");
  }

  static std::string insert_part(const std::string& id, const std::string& content_id = "") {
    return batch_part("POST", kEvents + "?sendUpdates=none",
                      event_at(id, "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z"), content_id);
  }

  // Reads through the admin surface, which uses no quota and leaves no log entry, so looking does
  // not disturb what a test counts.
  std::vector<std::string> stored_ids() const {
    std::vector<std::string> ids;
    for (const auto& event : fake_.admin("GET", "/_sim/calendars/" + kWork + "/events")) {
      ids.push_back(event["id"]);
    }
    return ids;
  }
};

TEST_F(FakeGoogleBatchTest, InsertsAreAnsweredInOrderAsDirectCallsAreAndLoggedOneByOne) {
  access_token();
  fake_.admin("DELETE", "/_sim/requests");
  const auto parts = batch_answer_parts(send_batch(
      {insert_part("batch01", "<first:1@example.com>"), insert_part("batch02", "second"),
       insert_part("batch03")},
      "?prettyPrint=false"));
  ASSERT_EQ(parts.size(), 3u);
  // An answer's Content-ID is the request's with "response-" in front, placed inside the angle
  // brackets where there are any. The third call had none, so its answer has none.
  const std::vector<std::string> content_ids = {"<response-first:1@example.com>",
                                                "response-second", ""};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].content_id, content_ids[i]);
    ASSERT_EQ(parts[i].status, 200) << parts[i].body_text;
    EXPECT_EQ(parts[i].headers.at("Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(parts[i].headers.at("Content-Length"), std::to_string(parts[i].body_text.size()));
    // The envelope's query reaches every call.
    EXPECT_EQ(parts[i].body_text.find("\n "), std::string::npos);
    const std::string id = "batch0" + std::to_string(i + 1);
    EXPECT_EQ(parts[i].body()["id"], id);
    const Answer direct = api("GET", kEvents + "/" + id);
    // The ETag in the part's headers has to be the one a direct read gives, so a client can use
    // either for If-Match.
    EXPECT_EQ(parts[i].headers.at("ETag"), direct.headers.find("ETag")->second);
    EXPECT_EQ(parts[i].body()["etag"], direct.body["etag"]);
  }

  const json log = fake_.requests();
  // At least four: the envelope and its three calls. The direct reads in the loop above come after
  // them in the log.
  ASSERT_GE(log.size(), 4u) << log;
  EXPECT_EQ(log[0]["path"], "/batch/calendar/v3");
  EXPECT_EQ(log[0]["status"], 200);
  // The number ties the calls to their envelope; each of the three entries below has to hold the
  // same one.
  const int batch = log[0]["batch"];
  for (std::size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(log[i]["method"], "POST");
    EXPECT_EQ(log[i]["path"], "/calendar/v3/calendars/" + kWork + "/events");
    // The call's own query and the envelope's are merged in the log.
    EXPECT_EQ(log[i]["query"], json({{"sendUpdates", "none"}, {"prettyPrint", "false"}}));
    EXPECT_EQ(log[i]["body"]["id"], "batch0" + std::to_string(i));
    EXPECT_EQ(log[i]["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(log[i]["status"], 200);
    EXPECT_EQ(log[i]["batch"], batch);
  }
}

TEST_F(FakeGoogleBatchTest, EachCallGetsItsOwnOutcome) {
  ASSERT_EQ(insert(event_at("taken01", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z")).status,
            200);
  // The rule applies to the one call with this text: the envelope is still answered with 200 and
  // the other calls are not touched.
  fake_.admin("POST", "/_sim/faults",
              {{"method", "POST"}, {"body_contains", "\"failing01\""}, {"status", 500},
               {"count", 1}});
  struct Case {
    std::string part;
    int status;
    const char* reason;
  };
  // One call for each outcome, in an order that matters: the insert of fresh01 stands first. The
  // forged token is in the call's own header and wins over the good one of the envelope. The
  // userinfo address works when asked directly but is unknown inside a calendar batch, and the
  // last body is broken JSON.
  const std::vector<Case> cases = {
      {insert_part("fresh01"), 200, ""},
      {insert_part("taken01"), 409, "duplicate"},
      {insert_part("failing01"), 500, "backendError"},
      {batch_part("GET", kEvents + "/fresh01", nullptr, "",
                  "Authorization: Bearer ya29.forged\r\n"),
       401, "authError"},
      {batch_part("GET", "/oauth2/v2/userinfo"), 404, ""},
      {"Content-Type: application/http\r\n\r\nPOST " + kEvents +
           " HTTP/1.1\r\nContent-Type: application/json\r\n\r\n{not json\r\n",
       400, "parseError"},
  };
  std::vector<std::string> parts;
  for (const auto& test_case : cases) parts.push_back(test_case.part);
  const auto answers = batch_answer_parts(send_batch(parts));
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i].status, cases[i].status) << i << answers[i].body_text;
    // An empty reason is not compared, as for the success and the 404.
    if (*cases[i].reason) {
      EXPECT_EQ(answers[i].reason(), cases[i].reason) << i;
    }
  }
  // Index 3 is the call with the forged token; the header comes inside its part, not on the batch.
  EXPECT_EQ(answers[3].headers.count("WWW-Authenticate"), 1u);
  // One insert was there before and one succeeded. The refused duplicate and the failed call left
  // nothing.
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"taken01", "fresh01"}));
}

// n calls use n requests of the quota, each refused like a direct request once it is used up.
TEST_F(FakeGoogleBatchTest, QuotaCountsEveryCallAndRefusesThoseOverIt) {
  struct Case {
    int status;
    const char* reason;
  };
  for (const Case& refusal : {Case{403, "userRateLimitExceeded"}, Case{429, "rateLimitExceeded"}}) {
    SCOPED_TRACE(refusal.status);
    // Keeps the ids of the two rounds apart, since both use the same calendar.
    const std::string suffix = std::to_string(refusal.status);
    fake_.admin("POST", "/_sim/quota",
                {{"limit", 3}, {"window_ms", 600000}, {"status", refusal.status}});
    // Uses one of the three requests, so two of the four calls below fit and the last two are
    // refused.
    ASSERT_EQ(api("GET", kEvents).status, 200);
    const auto answers = batch_answer_parts(
        send_batch({insert_part("over1" + suffix), insert_part("over2" + suffix),
                    insert_part("over3" + suffix), insert_part("over4" + suffix)}));
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[1].status, 200);
    for (const auto& refused : {answers[2], answers[3]}) {
      EXPECT_EQ(refused.status, refusal.status);
      EXPECT_EQ(refused.body()["error"]["errors"][0]["domain"], "usageLimits");
      EXPECT_EQ(refused.reason(), refusal.reason);
      EXPECT_EQ(refused.headers.count("Retry-After"), refusal.status == 429 ? 1u : 0u);
    }
    const auto ids = stored_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "over2" + suffix), 1);
    // The third insert was refused and not carried out, just as a direct request over the quota is
    // not.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "over3" + suffix), 0);
  }
}

// The answer of a batch is one: a call whose answer is lost loses it for the whole batch, while
// every call is still carried out.
TEST_F(FakeGoogleBatchTest, DroppedAnswerOfOneCallCutsTheWholeBatch) {
  access_token();
  fake_.admin("POST", "/_sim/faults",
              {{"body_contains", "\"lost01\""}, {"drop_answer", true}, {"count", 1}});
  fake_.admin("DELETE", "/_sim/requests");
  // The result is false because the connection ended without an answer, for the second call as
  // well as for the one the rule named.
  EXPECT_FALSE(send_batch({insert_part("lost01"), insert_part("after01")}));
  // Both events are stored, so a client that lost a batch has to be ready for 409 on each call
  // when it sends it again.
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"lost01", "after01"}));
  const json log = fake_.requests();
  // The envelope and its two calls; each has status 200 and the mark that its answer was dropped.
  ASSERT_EQ(log.size(), 3u) << log;
  for (const auto& entry : log) {
    EXPECT_EQ(entry["status"], 200);
    EXPECT_EQ(entry["answer_dropped"], true);
  }
}

TEST_F(FakeGoogleBatchTest, MalformedBatchIsRefusedWholeAndNothingIsCarriedOut) {
  // A valid insert that goes into most of the bad batches. If the service carried out calls before
  // it had checked the whole, this event would be stored.
  const std::string good = insert_part("never01");
  const std::string full_url =
      batch_part("POST", "https://www.googleapis.com" + kEvents,
                 event_at("never02", "2026-03-01T09:00:00Z", "2026-03-01T10:00:00Z"));
  const std::string not_http = "Content-Type: application/json\r\n\r\n{}\r\n";
  // One more than the 1000 calls that a batch may have.
  const std::vector<std::string> too_many(1001, batch_part("GET", kEvents + "/never01"));
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
  };
  const std::string type = "multipart/mixed; boundary=b1";
  // The bodies use "b1" throughout. In the first two cases the content type is what is wrong; in
  // the others it is right and the body is not.
  const std::vector<Case> cases = {
      {"no boundary", "multipart/mixed", batch_body({good}, "b1")},
      {"not multipart", "application/json", "{}"},
      {"part not application/http", type, batch_body({good, not_http}, "b1")},
      {"full URL", type, batch_body({good, full_url}, "b1")},
      {"more than 1000 calls", type, batch_body(too_many, "b1")},
      {"no closing boundary", type, "--b1\r\n" + good},
      {"no request line", type, batch_body({"Content-Type: application/http\r\n\r\n"}, "b1")},
  };
  // Signs in before the log is emptied, so the number of entries can be compared with the number
  // of cases.
  access_token();
  fake_.admin("DELETE", "/_sim/requests");
  for (const auto& test_case : cases) {
    auto http = client();
    const Answer answer = answer_of(http.Post("/batch/calendar/v3",
                                              {{"Authorization", "Bearer " + access_token()}},
                                              test_case.body, test_case.content_type.c_str()));
    EXPECT_EQ(answer.status, 400) << test_case.name;
    EXPECT_EQ(answer.reason(), "badRequest") << test_case.name;
  }
  EXPECT_TRUE(stored_ids().empty());
  const json log = fake_.requests();
  EXPECT_EQ(log.size(), cases.size()) << log;  // the envelopes alone
}

// --- The process and the fake browser ---------------------------------------------------------

TEST(FakeGoogleProcessTest, EndsOnSigterm) {
  FakeGoogleProcess fake;
  // stop() gives the exit status; 0 means that the process ended in order and was not killed by
  // the signal.
  EXPECT_EQ(fake.stop(), 0);
}

// Adds what a desktop app has during a sign-in: a small HTTP server on loopback that the browser
// is sent back to. It runs on a thread of its own and leaves the parameters in received_, which
// the mutex guards.
class FakeBrowserTest : public FakeGoogleTest {
 protected:
  FakeBrowserTest() {
    // Binding comes before the thread starts, so the port is known by the time run_browser builds
    // the redirect address.
    listener_port_ = listener_.bind_to_any_port("127.0.0.1");
    listener_.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      received_ = Form(request.params.begin(), request.params.end());
      // A redirect that carries an error has no code and is answered with 400.
      response.status = request.has_param("code") ? 200 : 400;
      response.set_content("You may close this window.", "text/plain");
    });
    thread_ = std::thread([this] { listener_.listen_after_bind(); });
    // Waits up to five seconds for the listener to run, so that the browser does not come too
    // early and the destructor does not stop a server that has yet to start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!listener_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~FakeBrowserTest() override {
    // stop() makes the thread's listen call return; joining first would wait for good. The thread
    // has to be over before the members it uses are destroyed.
    listener_.stop();
    thread_.join();
  }

  // Builds its own parameters, since the redirect has to go to this listener's port. A value in
  // changes replaces the default, and an empty one is sent as empty.
  int run_browser(const Form& changes) {
    Form parameters{{"client_id", client_id_},
                    {"redirect_uri", "http://localhost:" + std::to_string(listener_port_) + "/"},
                    {"response_type", "code"},
                    {"scope", kScopes},
                    {"code_challenge", s256_challenge(kVerifier)},
                    {"code_challenge_method", "S256"},
                    {"state", "s1"}};
    for (const auto& [name, value] : changes) parameters[name] = value;
    const std::string url = fake_.base_url() + "/o/oauth2/auth?" + query_text(parameters);
    const pid_t pid = spawn_process(std::string(TAVRIN_SIM_BIN_DIR) + "/fake-browser", {url}, {},
                                    folder_ / "browser.txt");
    // The exit status of the browser, or -1 when it has not ended within twenty seconds.
    return wait_for_exit(pid, std::chrono::seconds(20)).value_or(-1);
  }

  // Copies the form under the lock, because the handler may be writing to it on the server's
  // thread.
  Form received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  TempDir folder_;
  httplib::Server listener_;
  int listener_port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  Form received_;
};

TEST_F(FakeBrowserTest, FollowsTheSignInToTheLoopbackListener) {
  // The browser has ended before received() is read, so the redirect has already reached the
  // listener.
  EXPECT_EQ(run_browser({}), 0);
  EXPECT_EQ(received().at("state"), "s1");
  EXPECT_FALSE(received().at("code").empty());
}

TEST_F(FakeBrowserTest, FailsWhenTheSignInEndsWithoutSuccess) {
  fake_.admin("POST", "/_sim/next-sign-in", {{"refuse", true}});
  // The refusal does reach the listener, and the browser still has to report failure.
  EXPECT_NE(run_browser({}), 0);
  EXPECT_EQ(received().at("error"), "access_denied");
  // An unknown client gets an error page and no redirect, so this failure has to come from the
  // authorization page itself.
  EXPECT_NE(run_browser({{"client_id", "unknown"}}), 0);
}

}  // namespace
}  // namespace tavrin::test
