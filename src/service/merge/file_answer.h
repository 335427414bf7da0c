#pragma once
// What the route serving a finished file ("GET /files/<name>") answers, with
// byte ranges. The route sends the status and headers, then `length` bytes of
// `fd` from `offset` (pread or sendfile); with 404 and 416 it sends no body.
// Headers to send: Content-Type, Content-Length (= length), Accept-Ranges
// "bytes", Content-Range when not empty, and Cache-Control "private".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/merge/finished_files.h"
#include "util/fd.h"

namespace kelvo::service::merge {

struct FileAnswer {
  int status = 404;  // 200, 206, 404 (unknown, partial, malformed or expired name) or 416
  std::string contentType;
  std::string contentRange;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  util::UniqueFd fd;  // open with 200 and 206
};

// `rangeHeader`: the request's Range header, if it has one.
FileAnswer answerFileRequest(const FinishedFiles& files, std::string_view name,
                             std::optional<std::string_view> rangeHeader);

}  // namespace kelvo::service::merge
