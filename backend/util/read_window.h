// The rule by which both Outlook readers decide whether an event belongs to a read window, so that
// a job copies the same events whichever client it is read from.
#pragma once

namespace tavrin {

// An event from `start` to `end` belongs to the window from `from` to `to` when it overlaps it; a
// zero-length event belongs to it from the window's start on. So an event that ends exactly at the
// window's start, or begins exactly at its end, does not.
template <typename Time>
constexpr bool overlaps_window(Time start, Time end, Time from, Time to) {
  return start < to && (end > from || (start == end && start >= from));
}

}  // namespace tavrin
