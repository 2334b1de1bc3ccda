/*
 * Passes an address to the platform's opener only after its scheme has matched a short fixed list.
 */
#include "url_opener.h"

#include <array>

#include "platform/open_url.h"
#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {

bool is_openable_url(std::string_view url) {
  // The colon belongs to the entries, so "httpx:" does not pass as "http:".
  constexpr std::array<std::string_view, 4> kSchemes = {"http:", "https:", "mailto:", "tel:"};
  for (const std::string_view scheme : kSchemes) {
    if (starts_with_ignoring_case(url, scheme)) return true;
  }
  return false;
}

void open_external_url(const std::string& url) {
  if (!is_openable_url(url)) {
    throw AppError::bad_request("Only web, e-mail and telephone addresses can be opened.");
  }
  open_url(url);
}

}  // namespace tavrin
