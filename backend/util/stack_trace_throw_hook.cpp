// Every C++ throw in this program passes through the runtime's __cxa_throw. The definition below
// takes precedence over the runtime's, records the thrower's stack for stack_trace_of() and hands
// over to the runtime. It lives apart from stack_trace.cpp because <cxxabi.h> declares the
// function with another parameter type than the compiler's own implicit declaration used here.
#include <dlfcn.h>

#include <version>  // defines __GLIBCXX__ when the runtime is libstdc++

namespace tavrin::detail {
void record_throw(const void* thrown_object);
}

#if defined(__GLIBCXX__)
extern "C" void __cxa_throw(void* thrown_object, void* type, void (*destroy)(void*)) {
  using ThrowFunction = void (*)(void*, void*, void (*)(void*));
  static const auto runtime_throw = reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
  tavrin::detail::record_throw(thrown_object);
  runtime_throw(thrown_object, type, destroy);
  __builtin_unreachable();
}
#endif
