#pragma once
// Serves files on disk to the page through local play links:
// "/" + base64(absolute path) + ".file", with byte ranges for seeking.
#include <cstdint>
#include <string>
#include <variant>

#include <httplib.h>

namespace kelvo::server {

class FileLoader {
 public:
  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;
};

struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;  // inclusive
};

// "bytes=<first>-<last>" or "bytes=<first>-" within a file of `size` bytes; the
// error text otherwise (it stays inside the server).
std::variant<ByteRange, std::string> parseRange(const std::string& header, std::int64_t size);

}  // namespace kelvo::server
