/*
 * Converts between bytes and Base64 text with OpenSSL's block functions, adding a strict check of
 * the form and a correction of the decoded length. The base64url pair is built on the standard
 * pair: encoding swaps two characters and drops the padding, decoding undoes both and leaves the
 * remaining checks to base64_decode.
 */
#include "util/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace tavrin {
namespace {

bool is_standard_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// EVP_DecodeBlock skips white space and accepts "=" inside the text, so the form is checked first.
bool is_padded_standard_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::string_view body = text;
  while (body.ends_with('=')) body.remove_suffix(1);
  // At most two "=" can end a valid text, so "A===" fails although its length is a multiple of 4.
  return text.size() - body.size() <= 2 &&
         std::all_of(body.begin(), body.end(), is_standard_alphabet);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of 3 bytes, plus the NUL that EVP_EncodeBlock appends:
  // 4 bytes need 4 * 2 + 1 = 9.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int length =
      EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(length));
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (!is_padded_standard_base64(text)) return std::nullopt;
  std::vector<unsigned char> out(3 * (text.size() / 4) + 1);
  const int length =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts the bytes that the padding stands for.
  const auto padding = static_cast<std::size_t>(
      std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
  // For "QQ==" the length is 3 and the padding 2, which leaves the single byte "A".
  return std::string(reinterpret_cast<const char*>(out.data()),
                     static_cast<std::size_t>(length) - padding);
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  // For an empty text npos + 1 wraps to 0, and erase(0) removes nothing.
  text.erase(text.find_last_not_of('=') + 1);
  return text;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  // One leftover character carries 6 bits, less than a byte, so no input encodes to such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/') return std::nullopt;  // the standard alphabet is not base64url
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // The outer % 4 turns 4 into 0 when the length is already a multiple of 4; a length of 6 gets 2
  // signs.
  standard.append((4 - standard.size() % 4) % 4, '=');
  return base64_decode(standard);
}

}  // namespace tavrin
