// The content-security policy of every page the app serves to its web view: scripts, styles and
// fonts only from the app itself, connections only to the local backend, no frames, no plugins.
// The web view cannot set response headers for its own scheme, so the policy travels in the page.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// The policy text for a backend listening on 127.0.0.1:`backend_port`.
std::string content_security_policy(int backend_port);

// `html` with the policy as a <meta http-equiv> element placed first in its <head>, before any
// element the page itself brings; a page without a <head> gets it where the parser opens one.
std::string with_content_security_policy(std::string_view html, int backend_port);

}  // namespace tavrin
