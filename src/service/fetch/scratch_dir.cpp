/*
 * Makes a uniquely named folder and ties it to one owning object, whose destructor deletes the
 * whole tree.
 */
#include "service/fetch/scratch_dir.h"

#include <stdlib.h>

#include <string>
#include <utility>

namespace kelvo::service::fetch {

std::optional<ScratchDir> ScratchDir::create(const std::filesystem::path& parent) {
  std::string pattern = (parent / "kelvo-fetch-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  return ScratchDir(std::filesystem::path(pattern));
}

// Leaves the source with an empty path, which its destructor takes as nothing to delete.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kelvo::service::fetch
