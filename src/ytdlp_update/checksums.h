#pragma once
// SHA-256 digests and the checksum list a release publishes beside its files
// (one "<hex digest>  <file name>" line per file, as sha256sum writes it).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's digest context

namespace kelvo::ytdlp_update {

// The lower-case hex digest listed for `fileName`, or nothing when the list
// has no well-formed line for it.
std::optional<std::string> checksumFor(std::string_view list, std::string_view fileName);

// Feeds bytes in pieces and gives their digest as lower-case hex.
class Sha256 {
 public:
  Sha256();

  void add(std::string_view bytes);
  std::string hex();  // ends the digest; call once

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

// The digest of a whole file; nothing with `error` set when it cannot be read.
std::optional<std::string> sha256OfFile(const std::string& path, std::string& error);

}  // namespace kelvo::ytdlp_update
