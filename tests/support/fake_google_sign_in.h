// Real tokens from the fake Google service for tests: `email` signs in through the product's own
// browser sign-in (loopback listener, PKCE) with fake-browser approving.
#pragma once

#include <string>

#include "google_credentials.h"
#include "support/fake_google_process.h"

namespace tavrin::test {

// The fake's installed-application client, as credentials.json holds it.
OAuthClientConfig fake_client_config(const FakeGoogleProcess& fake);

// Calendar, userinfo e-mail and openid scopes, offline access.
GoogleCredentials sign_in_at_fake(const FakeGoogleProcess& fake, const std::string& email);

}  // namespace tavrin::test
