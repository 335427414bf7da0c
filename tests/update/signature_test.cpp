/*
 * Tests two checks on an update package: its Ed25519 signature, and whether the zip holds a
 * runnable kelvo at its top. The fixture writes and signs a generated package, and the tests then
 * vary the key, the signature or the bytes. In both checks an empty result means accepted, and
 * other text is the reason for refusal.
 */
#include <gtest/gtest.h>

#include "update/linux/package_contents.h"
#include "update/linux/signature_check.h"
#include "update_support.h"

namespace kelvo::update {
namespace {

using updatetest::kExecutable;
using updatetest::readFile;
using updatetest::writeFile;
namespace fs = std::filesystem;

class SignedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    package_ = dir_ / "kelvo-linux-amd64.zip";
    std::string bytes(100000, '\0');
    // 31 is odd, so 256 different byte values pass before the pattern repeats: 0, 31, 62 and so
    // on, with 9 * 31 = 279 stored as 23.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 256);
    writeFile(package_, bytes);
    // The package must be on disk before it is signed; sign returns the public key and leaves the
    // signature beside the package, where the next line reads it.
    publicKey_ = key_.sign(package_);
    signature_ = readFile(package_.string() + ".sig");
  }

  testing::TempDir dir_;
  updatetest::ReleaseKey key_;
  fs::path package_;
  std::string publicKey_;
  std::string signature_;
};

TEST_F(SignedPackage, SigningScriptOutputChecksOut) {
  EXPECT_EQ(publicKey_.size(), 44u);  // base64 of 32 bytes
  EXPECT_EQ(signature_.size(), 88u);  // base64 of 64 bytes, no line end
  EXPECT_EQ(checkEd25519File(publicKey_, signature_, package_.string()), "");
  EXPECT_EQ(checkEd25519File(publicKey_ + "\n", signature_ + "\n", package_.string()), "");
}

TEST_F(SignedPackage, AnyChangeOrForeignKeyIsRefused) {
  std::string bytes = readFile(package_);
  std::string flipped = bytes;
  // One bit of one byte changes and the length stays the same.
  flipped[50000] = static_cast<char>(flipped[50000] ^ 1);
  EXPECT_EQ(checkEd25519(publicKey_, signature_, bytes), "");
  EXPECT_EQ(checkEd25519(publicKey_, signature_, flipped), "the signature does not match");
  EXPECT_EQ(checkEd25519(publicKey_, signature_, bytes + "x"), "the signature does not match");

  updatetest::ReleaseKey other;
  // Signing again overwrites the .sig beside the package, so the next check reads the other key's
  // signature from disk, while signature_ still holds the first one.
  const std::string otherKey = other.sign(package_);
  EXPECT_EQ(checkEd25519(publicKey_, readFile(package_.string() + ".sig"), bytes), "the signature does not match");
  EXPECT_EQ(checkEd25519(otherKey, signature_, bytes), "the signature does not match");
}

TEST_F(SignedPackage, MalformedKeyOrSignatureIsRefusedWithAReason) {
  const std::string bytes = readFile(package_);
  struct Case {
    std::string key, signature, reason;
  };
  // Decoded length decides several of these: 44 base64 characters without padding give 33 bytes,
  // not 64, and a signature used as the key gives 64 bytes, not 32.
  const std::vector<Case> cases = {
      {publicKey_, "", "the signature is not the base64 of 64 bytes"},
      {publicKey_, "<html>404 Not Found</html>", "the signature is not the base64 of 64 bytes"},
      {publicKey_, signature_.substr(0, 44), "the signature is not the base64 of 64 bytes"},
      {"", signature_, "the public key is not the base64 of 32 bytes"},
      {"not base64!", signature_, "the public key is not the base64 of 32 bytes"},
      {signature_, signature_, "the public key is not the base64 of 32 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(checkEd25519(c.key, c.signature, bytes), c.reason) << c.signature;
  EXPECT_NE(checkEd25519File(publicKey_, signature_, (dir_ / "missing.zip").string()), "");
}

TEST(PackageContents, NeedsTheProgramsExecutableAtTheTop) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> files;  // path, executable
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"executable with data", {{"kelvo", true}, {"lib/data.txt", false}}, true},
      {"no executable", {{"lib/data.txt", false}, {"README", false}}, false},
      {"executable only deeper", {{"sub/kelvo", true}}, false},
      {"not marked executable", {{"kelvo", false}}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A folder per case keeps the files of an earlier case out of the next zip; n moves on only
    // once the zip's name is built.
    const fs::path staging = dir / ("staging" + std::to_string(n));
    for (const auto& [path, executable] : c.files) {
      // The content is the same either way, so only the mode stored in the zip can tell a runnable
      // kelvo from a plain one.
      writeFile(staging / path, "#!/bin/sh\n", executable ? kExecutable : fs::perms::owner_read | fs::perms::owner_write);
    }
    const fs::path zip = dir / ("package" + std::to_string(n++) + ".zip");
    updatetest::zipFolder(staging, zip);
    const std::string verdict = checkPackageContents(zip.string(), "kelvo");
    EXPECT_EQ(verdict.empty(), c.accepted) << c.name << ": " << verdict;
  }

  writeFile(dir / "garbage.zip", "this is no zip archive");
  const std::string verdict = checkPackageContents((dir / "garbage.zip").string(), "kelvo");
  EXPECT_NE(verdict.find("the package does not unpack"), std::string::npos) << verdict;
}

}  // namespace
}  // namespace kelvo::update
