// Other desktops have no Dock whose icon an app could hide; the window and tray icon stay as
// they are.
#include <cstdio>

#include "dock_visibility.h"

namespace tavrin {

void set_dock_visible(bool) {
  static bool logged = false;
  if (logged) return;
  logged = true;
  std::fprintf(stderr, "The Dock icon setting has no effect on this system.\n");
}

}  // namespace tavrin
