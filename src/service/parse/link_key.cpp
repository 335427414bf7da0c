/*
 * Settles on one merge link key: offers the file's key, or a fresh random one, to the store and
 * returns what the store kept.
 */
#include "service/parse/link_key.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "log/log.h"
#include "service/parse/link_signer.h"
#include "util/base64.h"

namespace kelvo::service::parse {

std::string keptLinkKey(store::SecretStore& secrets, const std::string& dataDirectory) {
  std::string candidate;
  if (!dataDirectory.empty()) {
    std::ifstream existing(std::filesystem::path(dataDirectory) / "link-key", std::ios::binary);
    candidate.assign(std::istreambuf_iterator<char>(existing), std::istreambuf_iterator<char>());
  }
  // A missing file leaves the candidate empty, so it is replaced like one under 32 bytes.
  const bool fromFile = candidate.size() >= 32;
  if (!fromFile) candidate = LinkSigner::randomKey();
  const auto kept = util::base64Decode(secrets.keepSecret("merge-link-key", util::base64Encode(candidate)));
  if (!kept || kept->size() < 32) throw std::runtime_error("the merge link key kept in the database is damaged");
  // A random candidate that differs is normal once a key is kept; only a differing file key means
  // old links stop verifying.
  if (fromFile && *kept != candidate) {
    log::write(log::Level::warning, "service: the database holds another merge link key than " + dataDirectory +
                                        "/link-key; links signed with the file's key no longer verify");
  }
  return *kept;
}

}  // namespace kelvo::service::parse
