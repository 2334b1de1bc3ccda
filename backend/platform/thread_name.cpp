/*
 * Cuts the name to the system's limit first, since a longer one would be refused.
 */
#include "platform/thread_name.h"

#include <pthread.h>

namespace tavrin {

void name_current_thread(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.substr(0, 63).c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace tavrin
