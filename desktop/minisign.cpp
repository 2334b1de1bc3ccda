/*
 * Turns Base64-wrapped minisign keys and signatures into fixed-size fields and checks a file
 * against them with OpenSSL. Both parsers split the decoded text into lines, test its layout and
 * exact byte counts, and only then copy slices out. verify_minisign takes the two results and
 * compares key ids, then checks the signature over the file, then the one over the trusted
 * comment, and stops with an AppError at the first mismatch. No state is kept between calls.
 */
#include "minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "util/app_error.h"
#include "util/base64.h"

namespace tavrin {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space is part of the prefix: its length is what gets cut off, and the rest must
// equal the signed comment byte for byte.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a decoded .pub or .minisig file, without line ends; trailing empty lines dropped.
std::optional<std::vector<std::string>> decoded_lines(std::string_view base64_text) {
  const auto text = base64_decode(base64_text);
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    // A last line without a newline runs to the end of the text. For "a\nb" the second pass gets
    // end = 3 and start becomes 4, past the size, which ends the loop.
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// `from` must hold at least N bytes; the parsers make sure of it by testing decoded sizes before
// they copy.
template <std::size_t N>
void copy_bytes(std::string_view from, std::array<unsigned char, N>& to) {
  std::memcpy(to.data(), from.data(), N);
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextDeleter>;

MdContext new_md_context() {
  MdContext context(EVP_MD_CTX_new());
  if (!context) throw AppError("Out of memory while checking the update's signature.");
  return context;
}

// Ed25519 is verified in one pass over the whole message, as OpenSSL requires for it.
bool ed25519_verifies(const MinisignPublicKey& key, const std::array<unsigned char, 64>& signature,
                      std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, key.ed25519_key.data(), key.ed25519_key.size()));
  if (!pkey) throw AppError("Mirolet's update signing key is not a valid minisign public key.");
  const MdContext context = new_md_context();
  // The digest type is null because Ed25519 does its own hashing; naming one makes the
  // initialisation fail.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    throw AppError("Could not check the update's signature.");
  }
  // Only 1 means a valid signature; 0 and negative error results both become false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Reads errno, so it has to be called right after the failed stream operation, before another call
// can overwrite it.
[[noreturn]] void throw_unreadable(const std::filesystem::path& file) {
  throw AppError("Could not read the downloaded update: " + std::string(std::strerror(errno)) +
                 " (" + file.string() + ").");
}

std::ifstream open_for_reading(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw_unreadable(file);
  return in;
}

std::string whole_file(const std::filesystem::path& file) {
  std::ifstream in = open_for_reading(file);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw_unreadable(file);
  return content;
}

// Hashes in pieces of 64 KiB, so memory use does not grow with the file. The result is the raw
// digest, not hexadecimal text, since those bytes are the signed message.
std::string blake2b512_of_file(const std::filesystem::path& file) {
  std::ifstream in = open_for_reading(file);
  const MdContext context = new_md_context();
  if (EVP_DigestInit_ex(context.get(), EVP_blake2b512(), nullptr) != 1) {
    throw AppError("Could not check the update's signature.");
  }
  std::vector<char> buffer(1 << 16);
  // The last, short read fails but still delivers bytes, hence the gcount test. A file of 100000
  // bytes gives 65536, then 34464 from a failed read, then 0, which ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  // The end of the file sets the fail bit as well, so only bad() tells a read error from a normal
  // finish.
  if (in.bad()) throw_unreadable(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

MinisignPublicKey parse_minisign_public_key(std::string_view text) {
  const auto lines = decoded_lines(text);
  const auto key_line = lines && lines->size() == 2 && (*lines)[0].starts_with(kUntrustedPrefix)
                            ? base64_decode((*lines)[1])
                            : std::nullopt;
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
  // offsets 2 and 10 below.
  if (!key_line || key_line->size() != 42 || !key_line->starts_with("Ed")) {
    throw AppError("Mirolet's update signing key is not a valid minisign public key.");
  }
  MinisignPublicKey key;
  copy_bytes(std::string_view(*key_line).substr(2, 8), key.key_id);
  copy_bytes(std::string_view(*key_line).substr(10), key.ed25519_key);
  return key;
}

MinisignSignature parse_minisign_signature(std::string_view text) {
  const auto lines = decoded_lines(text);
  const bool laid_out = lines && lines->size() == 4 && (*lines)[0].starts_with(kUntrustedPrefix) &&
                        (*lines)[2].starts_with(kTrustedPrefix);
  const auto signature_line = laid_out ? base64_decode((*lines)[1]) : std::nullopt;
  const auto global_line = laid_out ? base64_decode((*lines)[3]) : std::nullopt;
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global line
  // is a bare signature of 64 bytes.
  if (!signature_line || signature_line->size() != 74 || !global_line ||
      global_line->size() != 64) {
    throw AppError("The update's signature could not be read.");
  }
  MinisignSignature signature;
  const std::string_view algorithm = std::string_view(*signature_line).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") {
    throw AppError("The update's signature uses an algorithm that Mirolet does not know.");
  }
  signature.prehashed = algorithm == "ED";
  copy_bytes(std::string_view(*signature_line).substr(2, 8), signature.key_id);
  copy_bytes(std::string_view(*signature_line).substr(10), signature.signature);
  signature.trusted_comment = (*lines)[2].substr(kTrustedPrefix.size());
  copy_bytes(*global_line, signature.global_signature);
  return signature;
}

void verify_minisign(const std::filesystem::path& file, const MinisignPublicKey& key,
                     const MinisignSignature& signature) {
  // The id only tells which key was used and proves nothing by itself; comparing it first gives a
  // clearer message and avoids reading the file.
  if (signature.key_id != key.key_id) {
    throw AppError("The update's signature does not match Mirolet's signing key.");
  }
  const std::string signed_message =
      signature.prehashed ? blake2b512_of_file(file) : whole_file(file);
  if (!ed25519_verifies(key, signature.signature, signed_message)) {
    throw AppError("The update does not match its signature.");
  }
  // The signed message is the 64 raw signature bytes followed directly by the comment, without its
  // prefix or line end.
  std::string global_message(signature.signature.begin(), signature.signature.end());
  global_message += signature.trusted_comment;
  if (!ed25519_verifies(key, signature.global_signature, global_message)) {
    throw AppError("The update's trusted comment does not match its signature.");
  }
}

}  // namespace tavrin
