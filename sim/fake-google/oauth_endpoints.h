// The HTTP endpoints of Google's OAuth service in the fake: the authorization page (both the
// v1 and v2 paths, since downloaded client configurations name the v1 one), the token and
// revocation endpoints, and userinfo v2.
#pragma once

namespace fake_google {

class OAuthServer;
class Routes;

void add_oauth_routes(Routes& routes, OAuthServer& oauth);

}  // namespace fake_google
