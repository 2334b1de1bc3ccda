#include "platform/open_url.h"

#include <cstdlib>

#include "platform/mac_tools.h"
#include "platform/process_runner.h"

namespace tavrin {

void open_url(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
#if defined(__APPLE__)
  const std::string opener = mac_tool_path(MacTool::open);
#else
  const std::string opener = "xdg-open";
#endif
  start_detached({browser && *browser ? browser : opener, {url}, {}, {}});
}

}  // namespace tavrin
