#pragma once
// The key the service signs merge links with.
#include <string>

#include "service/store/secret_store.h"

namespace kelvo::service::parse {

// The merge links a service hands out must stay good across its restarts (a
// History record is downloaded again later) and on every instance, so the key
// is kept in the store; the first instance to start writes it. A key an
// earlier version kept in "<dataDirectory>/link-key" becomes that key, so the
// links in its History records still verify. Throws std::runtime_error when
// the kept key is damaged.
std::string keptLinkKey(store::SecretStore& secrets, const std::string& dataDirectory);

}  // namespace kelvo::service::parse
