#pragma once
// The answer to an HTTP Range header for a file of known size, so the route
// serving finished files only copies bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::service::merge {

struct RangeAnswer {
  int status = 200;            // 200 whole file, 206 one range, 416 nothing of the file asked for
  std::uint64_t offset = 0;    // first byte to send
  std::uint64_t length = 0;    // bytes to send (0 with 416)
  std::string contentRange;    // the Content-Range header's value; "" with 200
};

// One range of the forms "bytes=a-b", "bytes=a-" and "bytes=-n" is honoured;
// no header, another unit, several ranges or a malformed header give the whole
// file (a server may always ignore Range); a range starting past the end gives 416.
RangeAnswer answerRange(std::optional<std::string_view> rangeHeader, std::uint64_t size);

}  // namespace kelvo::service::merge
