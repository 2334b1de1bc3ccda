// Rows as classic Outlook's scripts write them, for tests that play Outlook's part: fields
// separated by U+001F, each row ended by U+001E, and the three marks inside a text written with
// U+0010.
#pragma once

#include <string>
#include <vector>

namespace tavrin::test {

inline std::string encoded_row(const std::vector<std::string>& fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) text += '\x1f';
    for (const char c : fields[i]) {
      if (c == '\x10') {
        text += "\x10P";
      } else if (c == '\x1f') {
        text += "\x10_";
      } else if (c == '\x1e') {
        text += "\x10^";
      } else {
        text += c;
      }
    }
  }
  return text + '\x1e';
}

// An event row of sixteen fields; the positions not given are empty.
inline std::string event_row(std::vector<std::string> fields) {
  fields.resize(16);
  return encoded_row(fields);
}

}  // namespace tavrin::test
