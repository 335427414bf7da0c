#pragma once
// Opens the store a database address names.
#include <memory>
#include <string>

#include "service/store/store.h"

namespace kelvo::service::store {

// "sqlite:///abs/path.db", "sqlite:relative.db", a plain file path, or
// "postgresql://..." as libpq takes it. Throws std::runtime_error with a
// readable text (and no password) for anything it cannot open.
std::unique_ptr<Store> openStore(const std::string& url);

}  // namespace kelvo::service::store
