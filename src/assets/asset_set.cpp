/*
 * Looks files up by path and walks them as a tree. Only files are stored, so each walk derives the
 * directories afresh from the paths.
 */
#include "assets/asset_set.h"

#include <set>
#include <vector>

namespace kelvo::assets {

// The map holds views, not bytes, so the data behind them must outlive the set.
AssetSet::AssetSet(std::map<std::string, std::string_view> files) : files_(std::move(files)) {}

std::optional<std::string_view> AssetSet::file(const std::string& path) const {
  // The path must match exactly; a directory's path finds nothing.
  const auto found = files_.find(path);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

void AssetSet::walk(const std::function<bool(const std::string&, bool)>& visit) const {
  // Build the tree of directories from the file paths, then walk it.
  std::map<std::string, std::set<std::pair<std::string, bool>>> children;  // dir -> (name, isDir)
  for (const auto& [path, data] : files_) {
    std::string parent = ".";
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('/', start);
      const bool last = slash == std::string::npos;
      const std::string name = path.substr(start, last ? std::string::npos : slash - start);
      const std::string full = parent == "." ? name : parent + "/" + name;
      // "a/b.txt" adds (a, directory) under "." and then (b.txt, file) under "a". The set keeps a
      // directory shared by several files from being listed twice.
      children[parent].insert({name, !last});
      if (last) break;
      parent = full;
      start = slash + 1;
    }
  }
  std::function<bool(const std::string&)> descend = [&](const std::string& dir) {
    for (const auto& [name, isDir] : children[dir]) {
      const std::string full = dir == "." ? name : dir + "/" + name;
      if (!visit(full, isDir)) return false;
      // A false from any depth is passed up through every level, which ends the whole walk.
      if (isDir && !descend(full)) return false;
    }
    return true;
  };
  if (visit(".", true)) descend(".");
}

}  // namespace kelvo::assets
