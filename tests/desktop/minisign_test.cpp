/*
 * Signs a file with test keys, damages the file, the key or the signature, and checks which error
 * the verification gives. Keys and signatures travel as base64 around a whole minisign text file,
 * whose key and signature lines are base64 again, so the helpers decode two layers, change a few
 * bytes and encode both layers again. The fixture holds two signers and one file to sign;
 * verify_text() runs parsing and verification together and hands back the error text.
 */
#include "minisign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/error_text.h"
#include "support/minisign_signer.h"
#include "support/temp_dir.h"
#include "util/base64.h"

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using test::MinisignSigner;

// The decoded .minisig file with line `index` (0-based) replaced, encoded again.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  // Each pass moves `start` just behind the next line break, so index 2 begins after the second
  // one. The text needs at least `index` line breaks, and `signature` must be valid base64, since
  // the decoded result is used unchecked.
  std::string text = *base64_decode(signature);
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  text.replace(start, text.find('\n', start) - start, line);
  return base64_encode(text);
}

// The signature line with its first two bytes (the algorithm) replaced.
std::string with_algorithm(const std::string& signature, const std::string& algorithm) {
  std::string text = *base64_decode(signature);
  const std::size_t start = text.find('\n') + 1;
  // This line is base64 inside the already decoded text. Its key id and signature bytes stay as
  // they were, so just the way the signature is to be checked changes.
  std::string line = *base64_decode(text.substr(start, text.find('\n', start) - start));
  line.replace(0, 2, algorithm);
  return with_line(signature, 1, base64_encode(line));
}

// The public key with its Ed25519 key bytes replaced by another key's, keeping its key id.
std::string with_key_of(const std::string& key, const std::string& other) {
  // A minisign key line is 56 base64 characters for 42 bytes: 2 for the algorithm, 8 for the key
  // id and 32 for the Ed25519 key. Hence the cut at 10 below, which keeps the algorithm and id of
  // `key` and takes the key bytes of `other`.
  auto key_line = [](const std::string& pub) {
    const std::string text = *base64_decode(pub);
    return *base64_decode(text.substr(text.find('\n') + 1, 56));
  };
  const std::string mixed = key_line(key).substr(0, 10) + key_line(other).substr(10);
  const std::string text = *base64_decode(key);
  return base64_encode(text.substr(0, text.find('\n') + 1) + base64_encode(mixed) + "\n");
}

// The member order matters: folder_ comes first because both signers and file_ are built from its
// path. The constructor body runs after all of them, so file_ already has its name when the
// content is written.
class MinisignTest : public ::testing::Test {
 protected:
  MinisignTest() : signer_(folder_.path()), other_(folder_.path()) {
    std::ofstream(file_, std::ios::binary) << std::string(100000, 'x') << "end\0of archive";
  }

  // Returns an empty text when parsing and verification both succeed. C++ leaves open which of the
  // two parse calls runs first, so a case should damage either the key or the signature, not both,
  // to get a predictable message.
  std::string verify_text(const std::string& key, const std::string& signature,
                          const fs::path& file) {
    return test::error_text([&] {
      verify_minisign(file, parse_minisign_public_key(key), parse_minisign_signature(signature));
    });
  }

  test::TempDir folder_;
  MinisignSigner signer_;
  MinisignSigner other_;
  fs::path file_ = folder_ / "Mirolet.tar.gz";
};

TEST_F(MinisignTest, BothAlgorithmsOfTheRealToolVerify) {
  for (const auto algorithm :
       {MinisignSigner::Algorithm::prehashed, MinisignSigner::Algorithm::legacy}) {
    const std::string signature = signer_.sign(file_, algorithm);
    EXPECT_EQ(parse_minisign_signature(signature).prehashed,
              algorithm == MinisignSigner::Algorithm::prehashed);
    EXPECT_EQ(verify_text(signer_.public_key(), signature, file_), "");
  }
}

TEST_F(MinisignTest, EachForgeryIsRefusedWithItsReason) {
  const fs::path tampered = folder_ / "tampered.tar.gz";
  std::string bytes = test::read_file(file_);
  // Byte 50000 lies inside the long run of x, so this turns one x into a y and leaves the size
  // unchanged.
  bytes[50000] ^= 1;
  std::ofstream(tampered, std::ios::binary) << bytes;

  struct Case {
    const char* name;
    std::function<std::string()> result;
    std::string expected;
  };
  // The expected texts tell the stages apart. A foreign key fails on its key id; with the id kept
  // and the key bytes swapped, that comparison passes and the signature check itself fails. The
  // trusted comment has a signature of its own, so changing it leaves the file's signature intact
  // and gives a different message. A prehashed signature covers a hash of the file, so it fails
  // when relabelled as one over the file's bytes.
  const std::vector<Case> cases = {
      {"one bit of the file changed, prehashed",
       [&] { return verify_text(signer_.public_key(), signer_.sign(file_), tampered); },
       "The update does not match its signature."},
      {"one bit of the file changed, legacy",
       [&] {
         return verify_text(signer_.public_key(),
                            signer_.sign(file_, MinisignSigner::Algorithm::legacy), tampered);
       },
       "The update does not match its signature."},
      {"signed with another key",
       [&] { return verify_text(signer_.public_key(), other_.sign(file_), file_); },
       "The update's signature does not match Mirolet's signing key."},
      {"another key under our key id",
       [&] {
         return verify_text(with_key_of(signer_.public_key(), other_.public_key()),
                            signer_.sign(file_), file_);
       },
       "The update does not match its signature."},
      {"trusted comment changed",
       [&] {
         return verify_text(signer_.public_key(),
                            with_line(signer_.sign(file_), 2, "trusted comment: version 9.9.9"),
                            file_);
       },
       "The update's trusted comment does not match its signature."},
      {"prehashed signature relabelled legacy",
       [&] {
         return verify_text(signer_.public_key(), with_algorithm(signer_.sign(file_), "Ed"), file_);
       },
       "The update does not match its signature."},
      {"unknown algorithm",
       [&] {
         return verify_text(signer_.public_key(), with_algorithm(signer_.sign(file_), "EX"), file_);
       },
       "The update's signature uses an algorithm that Mirolet does not know."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result(), c.expected) << c.name;
}

TEST_F(MinisignTest, UnreadableKeysAndSignaturesAreRefused) {
  const std::string signature = signer_.sign(file_);
  const std::string key_text = *base64_decode(signer_.public_key());
  // The last two keys are valid base64 on the outside: one lacks the comment line, the other has a
  // key line of four characters where 56 are needed.
  for (const std::string& key : {std::string(""), std::string("not base64!"),
                                 base64_encode(key_text.substr(key_text.find('\n') + 1)),
                                 base64_encode("untrusted comment: x\nRWQ=\n")}) {
    EXPECT_EQ(test::error_text([&] { parse_minisign_public_key(key); }),
              "Mirolet's update signing key is not a valid minisign public key.")
        << key;
  }
  // Damage at different depths: no content, a cut in the outer base64, a last line of just 3 bytes
  // where a 64-byte signature belongs, and a third line without its "trusted comment: " prefix.
  for (const std::string& bad :
       {std::string(""), signature.substr(0, 40), with_line(signature, 3, "AAAA"),
        with_line(signature, 2, "comment: not trusted")}) {
    EXPECT_EQ(test::error_text([&] { parse_minisign_signature(bad); }),
              "The update's signature could not be read.")
        << bad;
  }
}

}  // namespace
}  // namespace tavrin
