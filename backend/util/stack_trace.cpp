/*
 * Captures call stacks and renders them as text. record_throw stores the stack and the thrown
 * object's address in a small ring that each thread has for itself. stack_trace_of looks an
 * exception up there by address and falls back to the current stack. Throwing only stores raw
 * frame addresses; symbols and readable names are worked out when a trace is asked for.
 */
#include "util/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace tavrin {
namespace {

constexpr int kMaxFrames = 48;

struct RecordedStack {
  const void* thrown_object = nullptr;
  std::array<void*, kMaxFrames> frames{};
  int depth = 0;
};

// The last few throws of this thread: enough for an error rethrown or wrapped while it is handled.
constexpr std::size_t kRecordedThrows = 8;
thread_local std::array<RecordedStack, kRecordedThrows> recorded_throws;
thread_local std::size_t next_record = 0;

// "binary(mangled+0x1f) [0x55d0]" becomes "binary(readable name+0x1f) [0x55d0]".
std::string readable_frame(const char* symbolized) {
  std::string line = symbolized;
  const auto open = line.find('(');
  const auto plus = line.find('+', open);
  // A frame without a function name, such as "binary(+0x1f)", stays as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !demangled) return line;
  return line.substr(0, open + 1) + demangled.get() + line.substr(plus);
}

std::string format_frames(void* const* frames, int depth, int skip) {
  // The array and its strings are one allocation, so a single free releases both. If it is null,
  // the frames print as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, depth), &std::free);
  std::string text = "Stack trace (most recent call first):";
  for (int i = skip; i < depth; ++i) {
    text += "\n  #" + std::to_string(i - skip) + " ";
    text += symbols ? readable_frame(symbols.get()[i]) : "?";
  }
  return text;
}

}  // namespace

namespace detail {

// Kept out of line so that it takes up a frame of its own, which the skip of 2 in stack_trace_of
// counts on.
[[gnu::noinline]] void record_throw(const void* thrown_object) {
  // The ninth throw takes the first one's slot: 8 % 8 = 0.
  RecordedStack& slot = recorded_throws[next_record++ % kRecordedThrows];
  slot.thrown_object = thrown_object;
  slot.depth = backtrace(slot.frames.data(), kMaxFrames);
}

}  // namespace detail

std::string current_stack_trace() {
  std::array<void*, kMaxFrames> frames{};
  const int depth = backtrace(frames.data(), kMaxFrames);
  // Skips this function's own frame.
  return format_frames(frames.data(), depth, 1);
}

std::string stack_trace_of(const std::exception& error) {
  // The cast gives the start of the complete object, which is the address recorded at the throw,
  // even where the std::exception base lies elsewhere in it.
  const void* thrown_object = dynamic_cast<const void*>(&error);
  for (const RecordedStack& slot : recorded_throws) {
    // Frame 0 is record_throw and frame 1 the throw hook: the trace starts at the thrower.
    if (slot.thrown_object == thrown_object) return format_frames(slot.frames.data(), slot.depth, 2);
  }
  return current_stack_trace();
}

}  // namespace tavrin
