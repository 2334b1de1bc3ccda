// minisign public keys and signatures, and the check of a file against them: the updater's only
// reason to trust a downloaded archive. Both of minisign's algorithms are accepted: "ED" signs the
// file's BLAKE2b-512 digest (minisign's default), "Ed" signs the file itself (its legacy form).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> ed25519_key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for "Ed"
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  // Signs `signature` followed by `trusted_comment`, so the comment cannot be changed either.
  std::array<unsigned char, 64> global_signature{};
};

// `text` is the Base64 of a whole .pub file (its untrusted comment line and its key line). Throws
// AppError when it is not a minisign Ed25519 public key.
MinisignPublicKey parse_minisign_public_key(std::string_view text);

// `text` is the Base64 of a whole .minisig file. Throws AppError with a sentence for the user when
// it cannot be read or names an algorithm other than "ED" and "Ed".
MinisignSignature parse_minisign_signature(std::string_view text);

// Returns when `file` was signed by `key` and the trusted comment is the signer's; throws AppError
// with a sentence for the user otherwise.
void verify_minisign(const std::filesystem::path& file, const MinisignPublicKey& key,
                     const MinisignSignature& signature);

}  // namespace tavrin
