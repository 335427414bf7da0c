#include "assets/asset_set.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <vector>

namespace kelvo::assets {

AssetSet::AssetSet(std::map<std::string, std::string_view> files, Backing backing)
    : files_(std::move(files)), backing_(backing) {}

void AssetSet::releasePages(std::string_view bytes) const {
  if (backing_ != Backing::ExecutableImage || bytes.empty()) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  // Only the pages wholly inside: the first and last may hold a neighbour's bytes.
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes.size()) / page * page;
  if (first >= last) return;
  // The image is mapped privately and never written, so the kernel drops the
  // pages rather than losing anything; a failure only leaves them resident.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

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
