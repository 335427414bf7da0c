#pragma once
// A private folder for one conversion, removed with everything in it.
#include <filesystem>
#include <optional>

namespace kelvo::service::fetch {

class ScratchDir {
 public:
  // A new folder (mode 0700) under `parent`; nothing when it cannot be made.
  static std::optional<ScratchDir> create(const std::filesystem::path& parent);
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kelvo::service::fetch
