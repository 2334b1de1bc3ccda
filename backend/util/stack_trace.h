// Stack traces for error records in the log file. Where the C++ runtime allows it, the stack of
// the place that threw an exception is recorded when it is thrown, so a log record can show where
// an error came from and not only where it was caught.
#pragma once

#include <exception>
#include <string>

namespace tavrin {

// The stack recorded when `error` was thrown on this thread; the current stack when none was.
std::string stack_trace_of(const std::exception& error);

// The stack of the caller, one frame a line, most recent call first.
std::string current_stack_trace();

}  // namespace tavrin
