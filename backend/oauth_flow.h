// The interactive sign-in of Google's OAuth 2.0 flow for installed applications: the user's browser
// opens Google's authorization page, Google redirects it to a one-shot listener on the loopback
// interface, and the code it brings is exchanged for tokens. A random `state` and a PKCE (S256)
// verifier bind the redirect and the exchange to this sign-in. Codes and tokens never reach a log
// or an error text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "google_credentials.h"

namespace tavrin {

class HttpTransport;

inline constexpr std::chrono::seconds SIGN_IN_TIME_LIMIT{240};

struct SignInOptions {
  std::vector<std::string> scopes;  // requested in this order
  std::optional<std::string> login_hint;
  std::chrono::seconds time_limit = SIGN_IN_TIME_LIMIT;
  // Shows the authorization page to the user; open_url (the user's browser) when empty.
  std::function<void(const std::string& url)> open_browser;
};

// Runs the whole sign-in: listener on 127.0.0.1 with a port the system chooses, redirect address
// http://localhost:<port>/, browser opened with prompt "consent select_account", offline access and
// the login hint, then the code exchange over `transport`. Redirects that do not carry this
// sign-in's state are refused and do not end the wait. Throws AppError when Google reports an
// error, when no redirect arrives within the time limit, or when the exchange is refused.
GoogleCredentials run_installed_app_flow(const OAuthClientConfig& client,
                                         const SignInOptions& options, HttpTransport& transport);

}  // namespace tavrin
