#pragma once
// Serves files on disk to the page through local play links:
// "/" + base64(absolute path) + ".file", with byte ranges for seeking.
#include <httplib.h>

namespace kelvo::server {

class FileLoader {
 public:
  void ServeHTTP(const httplib::Request& req, httplib::Response& res) const;
};

}  // namespace kelvo::server
