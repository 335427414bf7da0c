#pragma once
// A download's partial file is kept after a failure, with a small record
// beside it of what is needed to trust it later: the address, the validator
// the server gave (ETag, else Last-Modified), the declared length and how far
// each range got. A later start for the same address picks it up from there.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::media {

// One range of the body fetched over one connection: [start, end), or from
// `start` to the body's end when `end` is -1.
struct SpanRecord {
  std::int64_t start = 0;
  std::int64_t end = -1;
  std::int64_t written = 0;  // bytes in the file from `start` on
  bool operator==(const SpanRecord&) const = default;
};

struct PartialRecord {
  std::string url;
  std::string validator;
  std::int64_t length = -1;  // -1 when the server declared none
  std::vector<SpanRecord> spans;
  bool operator==(const PartialRecord&) const = default;
};

// "<partialPath>.resume"
std::string recordPathOf(const std::string& partialPath);

// Replaces the record at once (a temporary file renamed over it), so a program
// killed while writing it leaves the old record or the new, never half of one.
bool writePartialRecord(const std::string& partialPath, const PartialRecord& record);
std::optional<PartialRecord> readPartialRecord(const std::string& partialPath);

// Writes `content` to `target` the same way: the whole new file or the old one.
bool replaceFile(const std::string& target, const std::string& content);

// The record of the partial at `partialPath` when it can be continued for
// `url`: the same address, a validator, a file that holds what the record
// says, and something already fetched. A single open range counts what the
// file holds, which is newer than the record's last word.
std::optional<PartialRecord> resumableRecord(const std::string& partialPath, const std::string& url);

// The partial file and its record.
void removePartialAndRecord(const std::string& partialPath);
void removePartialRecord(const std::string& partialPath);

}  // namespace kelvo::media
