#pragma once
// The key a service signs merge links with, kept in its database the way the
// service keeps it: a test that keeps it before the service starts signs links
// the service accepts as its own.
#include <string>

#include "service/parse/link_key.h"
#include "service/parse/link_signer.h"
#include "service/store/open_store.h"

namespace kelvo::testing {

inline service::parse::LinkSigner keptLinkSigner(service::store::SecretStore& secrets) {
  return service::parse::LinkSigner(service::parse::keptLinkKey(secrets, ""));
}

inline service::parse::LinkSigner keptLinkSigner(const std::string& databaseUrl) {
  return keptLinkSigner(*service::store::openStore(databaseUrl));
}

}  // namespace kelvo::testing
