// Placeholder until the HTTP client lands.
#include "net/http_client.h"

namespace kelvo::net {
GetResult get(const std::string&, const GetOptions&, const HeadHandler&, const ChunkHandler&) {
  return {false, "not implemented", 0};
}
GetResult getText(const std::string&, const GetOptions&, std::string&) { return {false, "not implemented", 0}; }
}  // namespace kelvo::net
