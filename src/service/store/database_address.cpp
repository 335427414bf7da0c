/*
 * Tells PostgreSQL from SQLite by the address's prefix, reduces a SQLite address to its bare path,
 * and masks passwords so that an address can be quoted in an error text.
 */
#include "service/store/database_address.h"

#include <stdexcept>

namespace kelvo::service::store {

DatabaseAddress readDatabaseAddress(const std::string& url) {
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    return {DatabaseAddress::Engine::postgres, url};
  }
  std::string path = url;
  if (url.starts_with("sqlite://")) {
    path = url.substr(9);
  } else if (url.starts_with("sqlite:")) {
    path = url.substr(7);
  } else if (url.find("://") != std::string::npos) {
    throw std::runtime_error("unknown database address " + withoutPassword(url) +
                             "; use sqlite:///path/to/file.db or postgresql://user@host/database");
  }
  if (path.empty()) throw std::runtime_error("the database address names no file");
  return {DatabaseAddress::Engine::sqlite, path};
}

std::string withoutPassword(const std::string& url) {
  std::string text = url;
  const auto scheme = text.find("://");
  if (scheme != std::string::npos) {
    const auto authority = scheme + 3;
    const auto end = text.find_first_of("/?", authority);
    const auto at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= authority) {
      const auto colon = text.find(':', authority);
      if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "***");
    }
  }
  // Covers passwords given as parameters: "?password=pw&x=1" becomes "?password=***&x=1".
  for (auto key = text.find("password="); key != std::string::npos; key = text.find("password=", key + 1)) {
    const auto value = key + 9;
    const auto end = text.find_first_of("& ", value);
    text.replace(value, (end == std::string::npos ? text.size() : end) - value, "***");
  }
  return text;
}

}  // namespace kelvo::service::store
