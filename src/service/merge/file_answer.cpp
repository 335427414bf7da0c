/*
 * Joins the lookup of a finished file with the range arithmetic: a name that does not open leaves
 * the default 404, otherwise the range decides status, offset and length.
 */
#include "service/merge/file_answer.h"

#include "service/merge/byte_range.h"

namespace kelvo::service::merge {

FileAnswer answerFileRequest(const FinishedFiles& files, std::string_view name,
                             std::optional<std::string_view> rangeHeader) {
  FileAnswer answer;
  auto file = files.open(name);
  if (!file) return answer;
  const RangeAnswer range = answerRange(rangeHeader, file->size);
  answer.status = range.status;
  answer.contentType = file->contentType;
  answer.contentRange = range.contentRange;
  answer.offset = range.offset;
  answer.length = range.length;
  // With 416 there is no body, so the descriptor is not handed on.
  if (range.status != 416) answer.fd = std::move(file->fd);
  return answer;
}

}  // namespace kelvo::service::merge
