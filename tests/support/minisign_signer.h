// A minisign key pair made by the real minisign tool for one test, and signatures made with it,
// both in the form the updater reads: the Base64 of the whole .pub or .minisig file.
#pragma once

#include <filesystem>
#include <string>

namespace tavrin::test {

class MinisignSigner {
 public:
  enum class Algorithm {
    prehashed,  // "ED", minisign's default
    legacy,     // "Ed", minisign -l
  };

  // Makes a key pair without a password in `folder`, beside any other signer's.
  explicit MinisignSigner(const std::filesystem::path& folder);

  const std::string& public_key() const { return public_key_; }

  std::string sign(const std::filesystem::path& file,
                   Algorithm algorithm = Algorithm::prehashed) const;

 private:
  std::filesystem::path secret_key_;
  std::string public_key_;
};

// The whole content of a file.
std::string read_file(const std::filesystem::path& file);

}  // namespace tavrin::test
