// The browser sign-in against scripted parts: the authorization request, the one-shot loopback
// listener that accepts only this sign-in's redirect, PKCE on the code exchange, and its failures.
#include "oauth_flow.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/scripted_http.h"
#include "util/app_error.h"
#include "util/base64.h"
#include "util/sha256.h"

namespace tavrin {
namespace {

using ::testing::HasSubstr;

// Every test signs in as this client. The addresses are placeholder hosts: the scripted transport
// answers the exchange, and the browser callback only reads the authorization address. auth_uri
// and token_uri differ, so a request sent to the wrong one shows up in the URL checks.
const OAuthClientConfig CLIENT{"client-1.apps.example.test", "client-secret",
                               "https://accounts.example.test/o/oauth2/auth",
                               "https://oauth2.example.test/token"};

// Undoes form encoding: "%2F" becomes "/" and "+" becomes a space, so "a%20b+c" gives "a b c". A
// '%' with fewer than two characters after it is copied as it stands, while one followed by a
// non-hex digit makes std::stoi throw.
std::string percent_decode(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      // Skips the two hex digits; the loop's own ++i then passes the '%'.
      i += 2;
    } else {
      decoded += text[i] == '+' ? ' ' : text[i];
    }
  }
  return decoded;
}

// The parameters of a URL's query or of a form body, decoded, in order.
std::vector<std::pair<std::string, std::string>> parameters_of(const std::string& text) {
  const auto question = text.find('?');
  // A form body has no '?', so the whole text is taken as the query. The same parser thus serves
  // the authorization URL and the token request.
  const std::string query = question == std::string::npos ? text : text.substr(question + 1);
  std::vector<std::pair<std::string, std::string>> parameters;
  std::size_t start = 0;
  while (start < query.size()) {
    // find() gives npos after the last '&'. As the largest size_t it loses to query.size() in
    // std::min, so the final pair runs to the end of the text.
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string pair = query.substr(start, end - start);
    const auto equals = pair.find('=');
    // Splits at the first '=' and decodes afterwards, so an encoded "%3D" or "%26" inside a value
    // can't be mistaken for a separator.
    parameters.emplace_back(percent_decode(pair.substr(0, equals)),
                            percent_decode(pair.substr(equals + 1)));
    start = end + 1;
  }
  return parameters;
}

// Lookup by name, which loses the order of the parameters. If a name occurs twice the first value
// wins, because a map built from a range ignores later equal keys.
std::map<std::string, std::string> parameter_map(const std::string& text) {
  const auto parameters = parameters_of(text);
  return {parameters.begin(), parameters.end()};
}

int port_of(const std::string& redirect_uri) {
  return std::stoi(redirect_uri.substr(std::string("http://localhost:").size()));
}

// The browser's visit to the redirect address; the status the listener answered, 0 for none.
int visit(int port, const std::string& path_and_query, std::string* page = nullptr) {
  httplib::Client browser("127.0.0.1", port);
  browser.set_connection_timeout(std::chrono::seconds(2));
  const auto answer = browser.Get(path_and_query);
  // No HTTP answer at all, such as a refused connection, becomes 0. That keeps it apart from the
  // 400 and 404 the listener sends itself.
  if (!answer) return 0;
  if (page) *page = answer->body;
  return answer->status;
}

// Runs the whole sign-in with a callback in place of the browser. The callback gets the
// authorization URL and plays the user by visiting the redirect address, while google_ answers the
// code exchange with token_answer_.
class OAuthFlow : public ::testing::Test {
 protected:
  GoogleCredentials run(std::function<void(const std::string&)> browser,
                        std::chrono::seconds limit = std::chrono::seconds(20)) {
    SignInOptions options{{"https://www.googleapis.com/auth/calendar",
                           "https://www.googleapis.com/auth/userinfo.email", "openid"},
                          "ann@example.com",
                          limit,
                          std::move(browser)};
    // A named local, so the transport outlives the flow that is handed a reference to it.
    const auto transport = google_.make_transport();
    return run_installed_app_flow(CLIENT, options, *transport);
  }

  // Read by google_'s handler when a request comes in, so a test can replace it before calling
  // run().
  TransportResponse token_answer_ = test::json_answer(200, R"({"access_token": "access-1",
      "expires_in": 3599, "refresh_token": "refresh-1", "id_token": "a.b.c",
      "scope": "openid https://www.googleapis.com/auth/calendar", "token_type": "Bearer"})");
  test::ScriptedHttp google_{[this](const TransportRequest&) { return token_answer_; }};
};

TEST_F(OAuthFlow, AcceptsOnlyThisSignInsRedirectAndProvesTheVerifier) {
  std::string authorization_url;
  int port = 0;
  std::string closing_page;
  // The callback waits for the status of each visit, so the listener has to be answering while the
  // callback is still running.
  const GoogleCredentials credentials = run([&](const std::string& url) {
    authorization_url = url;
    const auto query = parameter_map(url);
    port = port_of(query.at("redirect_uri"));
    // Three visits that must not end the wait: a wrong state, a missing state and another path.
    // Only because the listener goes on after them can the fourth visit, with the right state, get
    // its 200.
    EXPECT_EQ(visit(port, "/?state=forged&code=4/forged"), 400);
    EXPECT_EQ(visit(port, "/?code=4/forged"), 400);
    EXPECT_EQ(visit(port, "/favicon.ico"), 404);
    EXPECT_EQ(
        visit(port, "/?state=" + query.at("state") + "&code=4/real&scope=openid", &closing_page),
        200);
  });

  ASSERT_THAT(authorization_url, ::testing::StartsWith(CLIENT.auth_uri + "?"));
  // Kept as a list because the next check is on the order of the parameters, which a map would
  // replace with alphabetical order.
  const auto query = parameters_of(authorization_url);
  std::vector<std::string> names;
  for (const auto& [name, value] : query) names.push_back(name);
  EXPECT_THAT(names, ::testing::ElementsAre("response_type", "client_id", "redirect_uri", "scope",
                                            "state", "code_challenge", "code_challenge_method",
                                            "prompt", "access_type", "login_hint"));
  const auto values = parameter_map(authorization_url);
  EXPECT_EQ(values.at("response_type"), "code");
  EXPECT_EQ(values.at("client_id"), CLIENT.client_id);
  EXPECT_EQ(values.at("redirect_uri"), "http://localhost:" + std::to_string(port) + "/");
  EXPECT_EQ(values.at("scope"),
            "https://www.googleapis.com/auth/calendar "
            "https://www.googleapis.com/auth/userinfo.email openid");
  EXPECT_GE(values.at("state").size(), 32u);
  EXPECT_EQ(values.at("code_challenge_method"), "S256");
  EXPECT_EQ(values.at("prompt"), "consent select_account");
  EXPECT_EQ(values.at("access_type"), "offline");
  EXPECT_EQ(values.at("login_hint"), "ann@example.com");
  EXPECT_THAT(closing_page, HasSubstr("You can close this tab"));

  const auto requests = google_.requests();
  // One exchange only, and its code is "4/real", so neither "4/forged" visit led to a token
  // request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, CLIENT.token_uri);
  const auto form = parameter_map(requests[0].body);
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_EQ(form.at("code"), "4/real");
  EXPECT_EQ(form.at("redirect_uri"), values.at("redirect_uri"));
  EXPECT_EQ(form.at("client_secret"), CLIENT.client_secret);
  const std::string verifier = form.at("code_verifier");
  // PKCE allows a verifier of 43 to 128 characters.
  EXPECT_GE(verifier.size(), 43u);
  EXPECT_LE(verifier.size(), 128u);
  // Recomputes the S256 challenge from the verifier sent in the exchange. It must match the one in
  // the authorization URL, which ties the two requests to one sign-in.
  EXPECT_EQ(base64url_encode(sha256_bytes(verifier)), values.at("code_challenge"));

  EXPECT_EQ(credentials.token, "access-1");
  EXPECT_EQ(credentials.refresh_token, "refresh-1");
  EXPECT_EQ(credentials.id_token, "a.b.c");
  EXPECT_EQ(credentials.token_uri, CLIENT.token_uri);
  // The token answer names only two scopes, so three is the number that was asked for.
  EXPECT_EQ(credentials.scopes.size(), 3u);
  EXPECT_EQ(visit(port, "/"), 0);  // the listener is closed
}

TEST_F(OAuthFlow, FailsWithoutExchangingWhenTheUserRefuses) {
  try {
    // The state is the right one, so the listener accepts this redirect as the real answer, and
    // the error parameter in it ends the sign-in.
    run([](const std::string& url) {
      const auto query = parameter_map(url);
      visit(port_of(query.at("redirect_uri")),
            "/?state=" + query.at("state") + "&error=access_denied");
    });
    FAIL() << "a refused sign-in succeeded";
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "Google sign-in was not completed: access_denied.");
  }
  // Without a code there is nothing to exchange, so the token address must not be contacted.
  EXPECT_TRUE(google_.requests().empty());
}

TEST_F(OAuthFlow, GivesUpAtTheTimeLimit) {
  const auto started = std::chrono::steady_clock::now();
  try {
    // The callback returns without a visit, so nothing but the one-second limit can end the run.
    run([](const std::string&) {}, std::chrono::seconds(1));
    FAIL() << "a sign-in without a redirect succeeded";
  } catch (const AppError& error) {
    EXPECT_STREQ(error.what(), "Google sign-in did not finish within 1 seconds.");
  }
  // Five seconds leaves room for a slow machine, yet is far below the default limit of 20, so a
  // limit that was not passed on would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(OAuthFlow, ReportsARefusedExchangeWithoutItsSecrets) {
  token_answer_ = test::json_answer(
      400, R"({"error": "invalid_grant", "error_description": "Malformed auth code."})");
  try {
    run([](const std::string& url) {
      const auto query = parameter_map(url);
      visit(port_of(query.at("redirect_uri")),
            "/?state=" + query.at("state") + "&code=4/secret-code");
    });
    FAIL() << "a refused exchange succeeded";
  } catch (const AppError& error) {
    // Compares the full text, so the code "4/secret-code" or the client secret appearing anywhere
    // in the message would fail the test.
    EXPECT_STREQ(error.what(), "Google sign-in failed: Malformed auth code. (invalid_grant)");
  }
}

}  // namespace
}  // namespace tavrin
