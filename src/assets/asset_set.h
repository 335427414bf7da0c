#pragma once
// The read-only file tree compiled into the executable: the page's files under
// "frontend/dist" and the two tools under "assets".
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::assets {

// Where a set's bytes live. Those of the executable's read-only image can be
// handed back to the kernel after use and are read from the file again if
// touched; those of ordinary memory cannot (handing them back would zero them).
enum class Backing { Memory, ExecutableImage };

class AssetSet {
 public:
  // Files by slash-separated path relative to the root ("assets/ffmpeg").
  explicit AssetSet(std::map<std::string, std::string_view> files, Backing backing = Backing::Memory);

  std::optional<std::string_view> file(const std::string& path) const;

  // Depth-first from the root ".", directories and files alike, the entries of
  // each directory in lexical order. The visitor returns false to end the walk.
  void walk(const std::function<bool(const std::string& path, bool isDirectory)>& visit) const;

  // For bytes of this set that were copied elsewhere and are not needed soon (a
  // tool written out to its folder): the whole pages inside them stop counting
  // towards the process's memory when the set lives in the executable's image.
  // A set in ordinary memory is left as it is.
  void releasePages(std::string_view bytes) const;

 private:
  std::map<std::string, std::string_view> files_;
  Backing backing_;
};

// The set compiled into this executable (empty in builds without one).
const AssetSet& embedded();

}  // namespace kelvo::assets
