/*
 * Obtains real credentials by running the installed-app flow against the fake service. The account
 * is first announced to the fake through its admin interface; the flow then passes its address to
 * a callback that runs fake-browser. The same e-mail goes to both sides, so they agree on who
 * signs in.
 */
#include "support/fake_google_sign_in.h"

#include <nlohmann/json.hpp>

#include "oauth_flow.h"
#include "platform/http_transport.h"
#include "platform/process_runner.h"
#include "util/app_error.h"

namespace tavrin::test {

OAuthClientConfig fake_client_config(const FakeGoogleProcess& fake) {
  const nlohmann::json installed = fake.credentials().at("installed");
  return {installed.at("client_id"), installed.at("client_secret"), installed.at("auth_uri"),
          installed.at("token_uri")};
}

GoogleCredentials sign_in_at_fake(const FakeGoogleProcess& fake, const std::string& email) {
  fake.admin("POST", "/_sim/next-sign-in", {{"email", email}});
  SignInOptions options{
      {std::string(CALENDAR_SCOPE), std::string(USERINFO_EMAIL_SCOPE), std::string(OPENID_SCOPE)},
      email,
      std::chrono::seconds(20),
      [](const std::string& url) {
        const ProcessResult browser =
            PosixProcessRunner().run({std::string(TAVRIN_SIM_BIN_DIR) + "/fake-browser",
                                      {url},
                                      {},
                                      std::chrono::seconds(20)});
        // Turns a failed fake-browser run into an exception that carries the program's own
        // standard error.
        if (browser.exit_status != 0) throw AppError("fake-browser: " + browser.standard_error);
      }};
  CurlHttpTransport transport;
  return run_installed_app_flow(fake_client_config(fake), options, transport);
}

}  // namespace tavrin::test
