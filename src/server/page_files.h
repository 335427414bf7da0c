#pragma once
// The page's own files from the asset set, and index.html for the page's routes.
#include <optional>
#include <string>
#include <string_view>

#include "assets/asset_set.h"

namespace kelvo::server {

struct PageFile {
  std::string_view body;
  std::string contentType;
};

class PageFiles {
 public:
  explicit PageFiles(const assets::AssetSet& assets, std::string root = "frontend/dist");

  // The file a GET of `path` is answered with, or nothing (the fallback's turn).
  std::optional<PageFile> lookup(const std::string& path) const;

 private:
  const assets::AssetSet& assets_;
  std::string root_;
};

std::string contentTypeFor(const std::string& name);

}  // namespace kelvo::server
