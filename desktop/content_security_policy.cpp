#include "content_security_policy.h"

#include <optional>

#include "util/strings.h"

namespace tavrin {
namespace {

bool is_tag_name_end(char c) {
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The position just after the start tag `<name ...>`, or nothing when the page has none. "<head"
// alone is not enough: "<header>" begins the same way.
std::optional<std::size_t> after_start_tag(std::string_view html, std::string_view name) {
  const std::string lower = ascii_lower(html);
  const std::string opening = "<" + std::string(name);
  for (auto at = lower.find(opening); at != std::string::npos; at = lower.find(opening, at + 1)) {
    const std::size_t name_end = at + opening.size();
    if (name_end < lower.size() && is_tag_name_end(lower[name_end])) {
      const auto close = lower.find('>', name_end);
      if (close == std::string::npos) return std::nullopt;
      return close + 1;
    }
  }
  return std::nullopt;
}

// Where the policy goes: inside <head>, else after <html> or the doctype, where the parser puts
// the head it makes up, else at the very start.
std::size_t policy_position(std::string_view html) {
  for (const std::string_view tag : {"head", "html", "!doctype"}) {
    if (const auto position = after_start_tag(html, tag)) return *position;
  }
  return 0;
}

}  // namespace

std::string content_security_policy(int backend_port) {
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "font-src 'self' data:; connect-src http://127.0.0.1:" +
         std::to_string(backend_port) +
         "; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";
}

std::string with_content_security_policy(std::string_view html, int backend_port) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                           content_security_policy(backend_port) + "\">";
  std::string page(html);
  page.insert(policy_position(html), meta);
  return page;
}

}  // namespace tavrin
