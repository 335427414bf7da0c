// The asset table written by scripts/gen-assets.sh and assembled with .incbin.
#include <cstdint>

#include "assets/asset_set.h"

namespace {
struct AssetEntry {
  const char* name;
  const char* begin;
  // One past the last byte, so an empty file has end equal to begin.
  const char* end;
};
}  // namespace

extern "C" const AssetEntry kelvo_asset_table[];
extern "C" const std::uint64_t kelvo_asset_count;

namespace kelvo::assets {

const AssetSet& embedded() {
  // Built once, on the first call, even when threads race for it. The views point straight at the
  // embedded bytes, so no file content is copied.
  static const AssetSet set = [] {
    std::map<std::string, std::string_view> files;
    for (std::uint64_t i = 0; i < kelvo_asset_count; ++i) {
      const AssetEntry& entry = kelvo_asset_table[i];
      // A repeated name keeps its first entry.
      files.emplace(entry.name, std::string_view(entry.begin, static_cast<std::size_t>(entry.end - entry.begin)));
    }
    return AssetSet(std::move(files), Backing::ExecutableImage);
  }();
  return set;
}

}  // namespace kelvo::assets
