// An XDG autostart entry (Desktop Application Autostart Specification) in
// $XDG_CONFIG_HOME/autostart, which desktop sessions start at login.
#include <cstdlib>
#include <string>
#include <string_view>

#include "app_identity.h"
#include "launch_at_login.h"
#include "paths.h"

namespace tavrin {
namespace {

// Characters that make the Desktop Entry specification require quoting an Exec argument.
constexpr std::string_view kReservedCharacters = " \t\n\"'\\><~|&;$*?#()`";

// `argument` as one argument of an Exec key: quoted when it holds a reserved character, with ",
// `, $ and \ escaped inside the quotes; then the string escapes of every value (\ doubled again,
// control characters spelled out) and "%" doubled, as it would otherwise start a field code.
std::string exec_argument(std::string_view argument) {
  std::string quoted;
  const bool needs_quotes = argument.find_first_of(kReservedCharacters) != std::string_view::npos;
  if (needs_quotes) quoted += '"';
  for (const char c : argument) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
    quoted += c;
  }
  if (needs_quotes) quoted += '"';
  std::string value;
  for (const char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostart_entry(const std::filesystem::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(PRODUCT_NAME) + "\n"
         "Comment=" + std::string(APP_DESCRIPTION) + "\n"
         "Exec=" + exec_argument(executable.string()) + "\n"
         "Terminal=false\n";
}

std::filesystem::path config_home() {
  const char* configured = std::getenv("XDG_CONFIG_HOME");
  if (configured && std::filesystem::path(configured).is_absolute()) return configured;
  return expand_home("~") / ".config";
}

}  // namespace

std::filesystem::path LaunchAtLogin::entry_path() const {
  return config_home() / "autostart" / (std::string(PRODUCT_NAME) + ".desktop");
}

std::string LaunchAtLogin::entry_text() const { return autostart_entry(executable_); }

}  // namespace tavrin
