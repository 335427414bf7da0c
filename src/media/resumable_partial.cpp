/*
 * Keeps a small JSON record beside a partial download and decides from it whether the download can
 * go on. Writing goes through a temporary file and a rename; reading turns anything malformed into
 * no record. resumableRecord then checks the record against the address and the file on disk
 * before a caller may rely on its spans.
 */
#include "media/resumable_partial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "media/partial_output.h"
#include "util/fd.h"
#include "util/posix_io.h"

namespace kelvo::media {
namespace {

std::int64_t fileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool spansFit(const PartialRecord& record) {
  if (record.spans.empty()) return false;
  for (const auto& span : record.spans) {
    if (span.start < 0 || span.written < 0) return false;
    // The end is exclusive, so a span from 100 to 200 may have at most 100 bytes written. An open
    // span, with end -1, has no such bound.
    if (span.end != -1 && (span.end < span.start || span.written > span.end - span.start)) return false;
    if (record.length >= 0 && span.end > record.length) return false;
  }
  return true;
}

}  // namespace

std::string recordPathOf(const std::string& partialPath) { return partialPath + ".resume"; }

bool writePartialRecord(const std::string& partialPath, const PartialRecord& record) {
  nlohmann::json spans = nlohmann::json::array();
  // Each span is stored by position as start, end, written; readPartialRecord relies on this
  // order.
  for (const auto& span : record.spans) spans.push_back({span.start, span.end, span.written});
  const nlohmann::json json = {
      {"url", record.url}, {"validator", record.validator}, {"length", record.length}, {"spans", spans}};
  return replaceFile(recordPathOf(partialPath), json.dump());
}

bool replaceFile(const std::string& target, const std::string& content) {
  // Named so that the start's sweep of unfinished files takes one left by a kill.
  const std::string temporary = target + kPartialSuffix;
  {
    const util::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || !util::writeAll(fd.get(), content)) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  // The block above has closed the descriptor by now. Both names lie in one folder, so the rename
  // swaps the file in one step.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<PartialRecord> readPartialRecord(const std::string& partialPath) {
  const util::UniqueFd fd(::open(recordPathOf(partialPath).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // With exceptions off, broken or empty text gives a discarded value, which the object check
  // below turns away.
  const auto json = nlohmann::json::parse(util::readAll(fd.get()), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  try {
    PartialRecord record;
    record.url = json.at("url").get<std::string>();
    record.validator = json.at("validator").get<std::string>();
    record.length = json.at("length").get<std::int64_t>();
    for (const auto& span : json.at("spans")) {
      record.spans.push_back({span.at(0).get<std::int64_t>(), span.at(1).get<std::int64_t>(),
                              span.at(2).get<std::int64_t>()});
    }
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // written by something else: not to be trusted
  }
}

std::optional<PartialRecord> resumableRecord(const std::string& partialPath, const std::string& url) {
  auto record = readPartialRecord(partialPath);
  if (!record || record->url != url || record->validator.empty() || !spansFit(*record)) return std::nullopt;
  const std::int64_t size = fileSize(partialPath);
  if (size < 0) return std::nullopt;
  if (record->spans.size() == 1 && record->spans[0].start == 0) {
    SpanRecord& only = record->spans[0];
    // The file's size replaces the recorded count, in either direction: with 4 MiB recorded and 6
    // MiB on disk, 6 MiB count, but only 5 MiB if the span ends there.
    only.written = only.end == -1 ? size : std::min(size, only.end);
  } else if (size != record->length) {
    return std::nullopt;  // several ranges fill a file made at its full length
  }
  std::int64_t written = 0;
  for (const auto& span : record->spans) written += span.written;
  // With nothing fetched there is nothing to continue, and fetchIntoPartial begins with an emptied
  // file.
  if (written == 0) return std::nullopt;
  return record;
}

void removePartialRecord(const std::string& partialPath) { std::remove(recordPathOf(partialPath).c_str()); }

void removePartialAndRecord(const std::string& partialPath) {
  // If the program ends between the two removals, the record left alone is harmless:
  // resumableRecord finds no file and returns nothing.
  std::remove(partialPath.c_str());
  removePartialRecord(partialPath);
}

}  // namespace kelvo::media
