/*
 * Binds the sign-in server to its HTTP paths, with handlers that unpack a request, call one or two
 * OAuthServer methods and turn the result into a response. The three OAuth handlers catch
 * OAuthError themselves: the authorization page shows it as HTML, while the token and revocation
 * endpoints answer JSON with the error's own status. userinfo catches nothing, so its
 * authentication errors pass on to whoever called the handler.
 */
#include "oauth_endpoints.h"

#include <nlohmann/json.hpp>

#include "google_errors.h"
#include "oauth_server.h"
#include "routes.h"

namespace fake_google {
namespace {

// Error texts can quote request values such as a scope or redirect address, so they must pass
// through here before entering the page. Each input character is looked at once, so the ampersands
// of inserted entities are not escaped again.
std::string escape_html(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '&': escaped += "&amp;"; break;
      case '"': escaped += "&quot;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// Google shows such errors on its own page; the browser never goes back to the application.
FakeResponse error_page(const OAuthError& error) {
  const std::string title = "Error " + std::to_string(error.http_status()) + ": " + error.error();
  return {error.http_status(), "text/html; charset=utf-8",
          "<!doctype html><html><head><title>" + escape_html(title) + "</title></head><body><h1>" +
              escape_html(title) + "</h1><p>" + escape_html(error.what()) + "</p></body></html>\n",
          {}};
}

FakeResponse authorization_page(OAuthServer& oauth, const FakeRequest& request) {
  try {
    // A refusal by the user also arrives here as a redirect, with the error in its query; only an
    // OAuthError leads to the error page.
    const auto redirect = oauth.authorize(request.query);
    return {302, "text/html; charset=utf-8", "", {{"Location", redirect.location}}};
  } catch (const OAuthError& error) {
    return error_page(error);
  }
}

// Shared by successes and errors of the token and revocation endpoints, so that neither kind of
// answer is cached.
FakeResponse token_endpoint_answer(const nlohmann::ordered_json& body, int status) {
  return {status,
          "application/json; charset=utf-8",
          body.dump(2) + "\n",
          {{"Cache-Control", "no-cache, no-store, max-age=0, must-revalidate"},
           {"Pragma", "no-cache"}}};
}

FakeResponse token_endpoint(OAuthServer& oauth, const FakeRequest& request) {
  try {
    if (!request.has_form_body()) {
      throw OAuthError(400, "invalid_request",
                       "The token endpoint takes an application/x-www-form-urlencoded body.");
    }
    return token_endpoint_answer(oauth.grant_token(decode_form(request.body)), 200);
  } catch (const OAuthError& error) {
    return token_endpoint_answer(oauth_error_body(error), error.http_status());
  }
}

FakeResponse revocation_endpoint(OAuthServer& oauth, const FakeRequest& request) {
  try {
    // A token in the query wins; the form body is read only when the query has none.
    auto token = request.query_value("token");
    if (!token && request.has_form_body()) {
      const auto form = decode_form(request.body);
      if (const auto found = form.find("token"); found != form.end()) token = found->second;
    }
    if (!token) throw OAuthError(400, "invalid_request", "Missing required parameter: token");
    oauth.revoke_token(*token);
    return token_endpoint_answer(nlohmann::ordered_json::object(), 200);
  } catch (const OAuthError& error) {
    return token_endpoint_answer(oauth_error_body(error), error.http_status());
  }
}

FakeResponse userinfo(OAuthServer& oauth, const FakeRequest& request) {
  // One of these three scopes is enough, so a grant for the calendar alone is refused here.
  const auto owner = oauth.authenticate(
      request.header("Authorization"),
      {"openid", kEmailScope, "https://www.googleapis.com/auth/userinfo.profile"});
  return json_answer(request, oauth.userinfo(owner));
}

}  // namespace

void add_oauth_routes(Routes& routes, OAuthServer& oauth) {
  // The handlers capture the server by reference, so it must outlive the routes they are added to.
  const auto page = [&oauth](const FakeRequest& request) {
    return authorization_page(oauth, request);
  };
  routes.add("GET", "/o/oauth2/auth", page);
  routes.add("GET", "/o/oauth2/v2/auth", page);
  const auto token = [&oauth](const FakeRequest& request) {
    return token_endpoint(oauth, request);
  };
  routes.add("POST", "/token", token);
  routes.add("POST", "/o/oauth2/token", token);
  routes.add("POST", "/revoke", [&oauth](const FakeRequest& request) {
    return revocation_endpoint(oauth, request);
  });
  const auto info = [&oauth](const FakeRequest& request) { return userinfo(oauth, request); };
  routes.add("GET", "/oauth2/v2/userinfo", info);
  routes.add("GET", "/userinfo/v2/me", info);
}

}  // namespace fake_google
