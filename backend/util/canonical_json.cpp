/*
 * Writes a JSON value as text by walking it recursively, with one template serving both nlohmann
 * JSON types. append_value handles the structure and sorts object members, append_string decodes
 * keys and texts from UTF-8 and escapes them, and append_unit writes one escape. They all append
 * to one string local to canonical_json, so a throw on bad UTF-8 leaves the caller no partial
 * text.
 */
#include "util/canonical_json.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/app_error.h"
#include "util/strings.h"

namespace tavrin {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_unit(std::string& out, std::uint32_t unit) {
  out += "\\u";
  // Takes the four hex digits from the highest down: 0xE9 gives 0, 0, e, 9.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(unit >> shift) & 0xF];
}

void append_string(std::string& out, std::string_view text) {
  const auto codes = decode_utf8(text);
  if (!codes) throw AppError("Text is not valid UTF-8.");
  out += '"';
  for (const char32_t code : *codes) {
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (code >= 0x20 && code < 0x7F) {
          out += static_cast<char>(code);
        } else if (code < 0x10000) {  // control characters (DEL too) and the rest of the BMP
          append_unit(out, code);
        } else {
          // The offset has 20 bits, split into two halves of 10: 0x1F600 gives the offset 0xF600
          // and the units d83d and de00.
          const std::uint32_t offset = code - 0x10000;
          append_unit(out, 0xD800 + (offset >> 10));
          append_unit(out, 0xDC00 + (offset & 0x3FF));
        }
    }
  }
  out += '"';
}

template <typename Json>
void append_value(std::string& out, const Json& value) {
  if (value.is_object()) {
    // UTF-8 byte order is code point order, so sorting the raw keys sorts by code point.
    std::vector<const typename Json::object_t::value_type*> members;
    for (const auto& member : value.template get_ref<const typename Json::object_t&>()) {
      members.push_back(&member);
    }
    // ordered_json keeps insertion order, so without this sort equal objects could give different
    // texts. std::string compares its bytes as unsigned, which the byte order above relies on.
    // Only the pointers move; the value stays as it is.
    std::sort(members.begin(), members.end(),
              [](const auto* left, const auto* right) { return left->first < right->first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ", ";
      append_string(out, members[i]->first);
      out += ": ";
      append_value(out, members[i]->second);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      append_value(out, value[i]);
    }
    out += ']';
  } else if (value.is_string()) {
    append_string(out, value.template get_ref<const std::string&>());
  } else {
    out += value.dump();  // null, true, false and numbers are ASCII already
  }
}

}  // namespace

std::string canonical_json(const nlohmann::json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string canonical_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace tavrin
