#pragma once
// A byte source that reports how much of an expected total has been read.
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace kelvo::update {

struct ReadResult {
  std::size_t count = 0;  // 0 with no error: the end of the data
  std::string error;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReadResult Read(std::span<char> buffer) = 0;
};

class ProgressReader : public ByteSource {
 public:
  ProgressReader(ByteSource& reader, std::int64_t total, std::function<void(double)> onProgress)
      : Reader(reader), Total(total), OnProgress(std::move(onProgress)) {}

  // Reports on every call, the empty read at the end included, so a complete
  // copy always reports 100 last.
  ReadResult Read(std::span<char> buffer) override;

  ByteSource& Reader;
  std::int64_t Total;
  std::int64_t read = 0;
  std::function<void(double)> OnProgress;  // may be empty
};

}  // namespace kelvo::update
