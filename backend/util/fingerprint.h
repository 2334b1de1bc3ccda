// A 64-bit fingerprint of a sequence of values (FNV-1a), for telling whether something changed
// without keeping it: equal values give equal fingerprints, different ones almost never do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Each value is closed by a byte that also tells an absent value from an empty one.
class Fingerprint {
 public:
  Fingerprint& add(std::string_view text) {
    for (const char c : text) mix(static_cast<unsigned char>(c));
    mix(0);
    return *this;
  }
  Fingerprint& add(const std::string& text) { return add(std::string_view(text)); }
  Fingerprint& add(const char* text) { return add(std::string_view(text)); }
  Fingerprint& add(const std::optional<std::string>& text) {
    if (text) return add(std::string_view(*text));
    mix(1);
    return *this;
  }
  Fingerprint& add(std::int64_t number) {
    for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(number >> shift));
    return *this;
  }
  template <typename Number>
  Fingerprint& add(const std::optional<Number>& number) {
    if (number) return add(static_cast<std::int64_t>(*number));
    mix(1);
    return *this;
  }
  std::uint64_t value() const { return hash_; }

 private:
  void mix(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ULL;
  }
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace tavrin
