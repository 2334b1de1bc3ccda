// A per-user launch agent: launchd reads every property list in ~/Library/LaunchAgents when the
// user logs in and, for RunAtLoad, starts its ProgramArguments at once (launchd.plist(5)).
#include <string>
#include <string_view>

#include "app_identity.h"
#include "launch_at_login.h"
#include "paths.h"

namespace tavrin {
namespace {

// Text as property-list XML character data.
std::string xml_text(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string launch_agent(const std::filesystem::path& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "  <key>Label</key>\n"
         "  <string>" + xml_text(PRODUCT_NAME) + "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>\n"
         "    <string>" + xml_text(executable.string()) + "</string>\n"
         "  </array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "</dict>\n"
         "</plist>\n";
}

}  // namespace

std::filesystem::path LaunchAtLogin::entry_path() const {
  return expand_home("~") / "Library" / "LaunchAgents" /
         (std::string(BUNDLE_IDENTIFIER) + ".plist");
}

std::string LaunchAtLogin::entry_text() const { return launch_agent(executable_); }

}  // namespace tavrin
