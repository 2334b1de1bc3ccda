/*
 * Converts between raw bytes or text and the forms they take in URLs, tokens and form bodies. The
 * base64url pair goes through OpenSSL's standard base64 and swaps the two differing characters and
 * the padding around it. Path and form decoding are left to httplib, and decode_form() yields the
 * multimap that parameters_to_json() folds into an object.
 */
#include "web_encoding.h"

#include <openssl/evp.h>

#include <cctype>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace fake_google {

std::string base64url_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 8, of which one is "=" and
  // is stripped below. The NUL that EVP_EncodeBlock appends lands on the string's own terminator.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

bool base64url_decode(std::string_view text, std::string& bytes) {
  std::string standard(text);
  while (!standard.empty() && standard.back() == '=') standard.pop_back();
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/') {
      // The standard alphabet's own characters are refused, or two spellings would decode to the
      // same bytes.
      return false;
    }
  }
  // A single leftover character holds 6 bits, too few for a byte.
  if (standard.size() % 4 == 1) return false;
  // EVP_DecodeBlock needs whole groups of four. 7 characters get 1 "=", decode to 6 bytes, and the
  // last one is dropped again to leave 5.
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  standard.append(padding, '=');
  std::vector<unsigned char> decoded(standard.size() / 4 * 3 + 1);
  const int length = EVP_DecodeBlock(decoded.data(),
                                     reinterpret_cast<const unsigned char*>(standard.data()),
                                     static_cast<int>(standard.size()));
  if (length < 0) return false;
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  bytes.assign(reinterpret_cast<const char*>(decoded.data()),
               static_cast<std::size_t>(length) - padding);
  return true;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // Unsigned, so that a byte above 0x7F indexes kHex correctly and is valid for isalnum.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/' ||
        c == ':') {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

std::string decode_path(const std::string& path) {
  return httplib::detail::decode_url(path, false);
}

Parameters decode_form(const std::string& body) {
  httplib::Params parameters;
  httplib::detail::parse_query_text(body, parameters);
  return {parameters.begin(), parameters.end()};
}

nlohmann::ordered_json parameters_to_json(const Parameters& parameters) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : parameters) {
    if (!object.contains(name)) {
      object[name] = value;
    } else if (object[name].is_array()) {
      // With a=1, a=2, a=3 the value grows from "1" to ["1","2"] to ["1","2","3"].
      object[name].push_back(value);
    } else {
      object[name] = nlohmann::ordered_json::array({object[name], value});
    }
  }
  return object;
}

}  // namespace fake_google
