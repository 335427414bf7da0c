/*
 * Verifies detached Ed25519 signatures with OpenSSL. The file variant maps the package and passes
 * a view of it to the in-memory variant, which decodes key and signature, checks their lengths and
 * runs a one-shot verify. The view owns nothing, so the mapping has to outlive that call. Only a
 * verdict of 1 leads to the empty string; other outcomes return a reason.
 */
#include "update/linux/signature_check.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <memory>

#include "util/base64.h"
#include "util/fd.h"
#include "util/posix_io.h"
#include "util/text.h"

namespace kelvo::update {
namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// Lets unique_ptr free the OpenSSL object on each return path.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A read-only view of a whole file; a package may be large, and Ed25519 signs
// the message in one piece, so it is mapped rather than read.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    // Closed when the constructor ends; the mapping stays valid without it.
    const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      error_ = util::osError("open", path);
      return;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
      error_ = util::osError("stat", path);
      return;
    }
    size_ = static_cast<std::size_t>(status.st_size);
    // mmap rejects a zero length, so an empty file stays unmapped without an error and bytes()
    // gives an empty view.
    if (size_ == 0) return;
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (data == MAP_FAILED) {
      error_ = util::osError("mmap", path);
      size_ = 0;
      return;
    }
    data_ = data;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }

  const std::string& error() const { return error_; }
  std::string_view bytes() const { return data_ ? std::string_view(static_cast<const char*>(data_), size_) : ""; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::string error_;
};

}  // namespace

std::string checkEd25519(std::string_view publicKey, std::string_view signature, std::string_view message) {
  const auto key = util::base64Decode(util::trimmed(publicKey));
  // The size is compared after decoding: 32 bytes are 44 base64 characters, padding included.
  if (!key || key->size() != kKeyBytes) return "the public key is not the base64 of 32 bytes";
  const auto sig = util::base64Decode(util::trimmed(signature));
  if (!sig || sig->size() != kSignatureBytes) return "the signature is not the base64 of 64 bytes";

  const std::unique_ptr<EVP_PKEY, KeyDeleter> pkey(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
  if (!pkey) {
    ERR_clear_error();  // leave no stale entry for the next OpenSSL user on this thread
    return "the public key is not an Ed25519 key";
  }
  const std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing; naming a digest makes the
  // init fail.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    ERR_clear_error();
    return "the signature check cannot start";
  }
  const int verdict = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so a plain
  // truth test would accept the latter.
  if (verdict != 1) {
    ERR_clear_error();
    return "the signature does not match";
  }
  return "";
}

std::string checkEd25519File(std::string_view publicKey, std::string_view signature, const std::string& path) {
  const MappedFile file(path);
  if (!file.error().empty()) return file.error();
  return checkEd25519(publicKey, signature, file.bytes());
}

}  // namespace kelvo::update
