// Hands addresses from the web interface to the user's default browser, mail or telephone app.
// Only web, e-mail and telephone addresses leave the app: a file, script or data address would let
// a page reach the machine through the browser.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// Whether the scheme of `url` is http, https, mailto or tel (in any letter case).
bool is_openable_url(std::string_view url);

// Opens `url` with the platform's opener. Throws AppError "Only web, e-mail and telephone
// addresses can be opened." for any other address, and AppError when the opener cannot start.
void open_external_url(const std::string& url);

}  // namespace tavrin
