#pragma once
// The read-only file tree compiled into the executable: the page's files under
// "frontend/dist" and the two tools under "assets".
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::assets {

class AssetSet {
 public:
  // Files by slash-separated path relative to the root ("assets/ffmpeg").
  explicit AssetSet(std::map<std::string, std::string_view> files);

  std::optional<std::string_view> file(const std::string& path) const;

  // Depth-first from the root ".", directories and files alike, the entries of
  // each directory in lexical order. The visitor returns false to end the walk.
  void walk(const std::function<bool(const std::string& path, bool isDirectory)>& visit) const;

 private:
  std::map<std::string, std::string_view> files_;
};

// The set compiled into this executable (empty in builds without one).
const AssetSet& embedded();

}  // namespace kelvo::assets
