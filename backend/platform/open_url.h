// Opening an address in the user's browser (the Google sign-in page, links from the interface).
#pragma once

#include <string>

namespace tavrin {

// Runs $BROWSER when set, else `open` on macOS or `xdg-open` elsewhere, with `url` as its one
// argument, without waiting for it. Throws AppError when the program cannot be started.
void open_url(const std::string& url);

}  // namespace tavrin
