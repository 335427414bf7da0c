#pragma once
// The folder of merged files the service hands out. Names are 128 random bits,
// so only a client given the address can fetch a file. A file is written under
// a hidden partial name and renamed when complete, so a reader never sees half
// a file. Files go after the retention time, and oldest first while the disk
// holding them is under the free-space floor.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace kelvo::service::merge {

struct FinishedFilesSettings {
  std::filesystem::path folder;
  std::chrono::seconds retention{std::chrono::hours(24)};
  std::uint64_t freeSpaceFloor = 512ull * 1024 * 1024;  // bytes
};

class FinishedFiles {
 public:
  using Clock = std::filesystem::file_time_type::clock;

  // Creates the folder (mode 0700) when missing; throws std::filesystem::filesystem_error when it cannot.
  explicit FinishedFiles(FinishedFilesSettings settings);

  struct Reservation {
    std::string name;                   // what `open` takes once the file is complete
    std::filesystem::path partialPath;  // where the writer writes
    std::filesystem::path finalPath;
  };
  // A fresh name for a file of type `extension` (".mp4").
  Reservation reserve(std::string_view extension = ".mp4") const;
  // Publishes the written file under its name; false (and the partial file
  // removed) when it cannot be moved there.
  bool complete(const Reservation& reservation) const;
  void discard(const Reservation& reservation) const;

  struct OpenFile {
    util::UniqueFd fd;  // read-only, positioned at 0
    std::uint64_t size = 0;
    std::string contentType;  // from the name's extension
  };
  // A complete, unexpired file by its name; nothing for any other name
  // (partial, expired, malformed, or a path).
  std::optional<OpenFile> open(std::string_view name) const;
  bool contains(std::string_view name) const;

  // Removes expired files and stale partial ones, then the oldest files while
  // free space is under the floor. Returns how many files it removed.
  std::size_t sweep(Clock::time_point now = Clock::now()) const;

  // Free bytes for unprivileged writers on the disk holding the folder.
  std::uint64_t freeBytes() const;
  bool underFloor() const { return freeBytes() < settings_.freeSpaceFloor; }

  const FinishedFilesSettings& settings() const { return settings_; }

 private:
  FinishedFilesSettings settings_;
};

// True for names `reserve` makes: 32 lowercase hex digits and a short extension.
bool isFinishedFileName(std::string_view name);

}  // namespace kelvo::service::merge
