// NSApplication's activation policy decides whether the app has a Dock icon: Regular has one,
// Accessory has none and no menu bar of its own, but keeps its windows and status item.
#import <AppKit/AppKit.h>

#include "dock_visibility.h"

namespace tavrin {

void set_dock_visible(bool visible) {
  [NSApplication.sharedApplication
      setActivationPolicy:visible ? NSApplicationActivationPolicyRegular
                                  : NSApplicationActivationPolicyAccessory];
}

}  // namespace tavrin
