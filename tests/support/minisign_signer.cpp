/*
 * Drives the minisign tool: the constructor generates a key pair on disk and keeps the public half
 * as Base64, and sign() runs the tool again with the secret key's path. The key file must
 * therefore stay in place for as long as the signer is used.
 */
#include "support/minisign_signer.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/run_tool.h"
#include "util/base64.h"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// A name no other signer in the same folder has taken.
fs::path unused_name(const fs::path& folder, const std::string& extension) {
  // Only files that exist count as taken, so a name has to be written before the next call or it
  // is handed out again.
  for (int number = 1;; ++number) {
    fs::path candidate = folder / ("signer-" + std::to_string(number) + extension);
    if (!fs::exists(candidate)) return candidate;
  }
}

}  // namespace

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

MinisignSigner::MinisignSigner(const fs::path& folder) : secret_key_(unused_name(folder, ".key")) {
  // The pair shares one number: signer-2.key goes with signer-2.pub.
  const fs::path public_file = fs::path(secret_key_).replace_extension(".pub");
  run_tool("minisign", {"-G", "-W", "-p", public_file.string(), "-s", secret_key_.string()});
  public_key_ = base64_encode(read_file(public_file));
}

std::string MinisignSigner::sign(const fs::path& file, Algorithm algorithm) const {
  // A fresh name beside the signed file lets one file be signed several times without overwriting
  // earlier signatures.
  const fs::path signature = unused_name(file.parent_path(), ".minisig");
  std::vector<std::string> arguments{"-S",
                                     "-s",
                                     secret_key_.string(),
                                     "-m",
                                     file.string(),
                                     "-x",
                                     signature.string(),
                                     "-t",
                                     "timestamp:1767225600\tfile:" + file.filename().string()};
  if (algorithm == Algorithm::legacy) arguments.push_back("-l");
  run_tool("minisign", arguments);
  return base64_encode(read_file(signature));
}

}  // namespace tavrin::test
