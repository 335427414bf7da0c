#include "update/progress_reader.h"

namespace kelvo::update {

ReadResult ProgressReader::Read(std::span<char> buffer) {
  ReadResult result = Reader.Read(buffer);
  read += static_cast<std::int64_t>(result.count);
  if (OnProgress) {
    // An empty package is complete at once; 0/0 would put "nan" into the page's JSON.
    OnProgress(Total == 0 ? 100.0 : static_cast<double>(read) / static_cast<double>(Total) * 100.0);
  }
  return result;
}

}  // namespace kelvo::update
