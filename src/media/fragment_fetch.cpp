#include "media/fragment_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "media/fragment_look_ahead.h"
#include "media/resumable_partial.h"
#include "net/http_client.h"
#include "util/fd.h"
#include "util/posix_io.h"

namespace kelvo::media {
namespace {

struct FragmentRecord {
  std::string playlistUrl;
  std::string fingerprint;  // of the fragments' addresses, in order
  std::size_t done = 0;     // fragments in the file
  std::int64_t bytes = 0;   // their length
  // Fragments past `done` kept in the ".ahead" file, in its order: index and length.
  std::vector<std::pair<std::size_t, std::int64_t>> ahead = {};
};

// FNV-1a over every address: the same list of fragments, the same text.
std::string fingerprintOf(const FragmentList& playlist) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const auto& fragment : playlist.fragments) {
    for (const char c : fragment.url) mix(static_cast<unsigned char>(c));
    mix('\n');
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

bool writeRecord(const std::string& path, const FragmentRecord& record) {
  nlohmann::json json = {{"playlist", record.playlistUrl},
                         {"fragments", record.fingerprint},
                         {"done", record.done},
                         {"bytes", record.bytes}};
  if (!record.ahead.empty()) json["ahead"] = record.ahead;
  return replaceFile(fragmentRecordPathOf(path), json.dump());
}

std::optional<FragmentRecord> readRecord(const std::string& path) {
  const util::UniqueFd fd(::open(fragmentRecordPathOf(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const auto json = nlohmann::json::parse(util::readAll(fd.get()), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  try {
    FragmentRecord record{json.at("playlist").get<std::string>(), json.at("fragments").get<std::string>(),
                          json.at("done").get<std::size_t>(), json.at("bytes").get<std::int64_t>()};
    if (json.contains("ahead")) record.ahead = json.at("ahead").get<decltype(record.ahead)>();
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The fragments a record says its ".ahead" file holds past `done`; none when
// the file is not whole. The file is gone afterwards: this run holds them now.
std::map<std::size_t, std::string> takeKeptAhead(const std::string& path, const FragmentRecord& record,
                                                 std::size_t fragments) {
  std::map<std::size_t, std::string> kept;
  const std::string aheadPath = fragmentsAheadPathOf(path);
  if (!record.ahead.empty()) {
    const util::UniqueFd fd(::open(aheadPath.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string bytes = fd ? util::readAll(fd.get()) : std::string();
    std::size_t at = 0;
    for (const auto& [index, length] : record.ahead) {
      if (length < 0 || static_cast<std::size_t>(length) > bytes.size() - at) {
        kept.clear();
        break;
      }
      if (index >= record.done && index < fragments) kept.emplace(index, bytes.substr(at, length));
      at += static_cast<std::size_t>(length);
    }
    if (at != bytes.size()) kept.clear();
  }
  std::remove(aheadPath.c_str());
  return kept;
}

// Writes what came ahead beside the file and names it in the record; a
// record that cannot say so costs a later start those fragments, nothing else.
void keepAhead(const std::string& path, FragmentRecord record, const std::map<std::size_t, std::string>& held) {
  if (held.empty()) return;
  std::string bytes;
  for (const auto& [index, fragment] : held) {
    if (index < record.done) continue;
    record.ahead.emplace_back(index, static_cast<std::int64_t>(fragment.size()));
    bytes += fragment;
  }
  if (record.ahead.empty() || !replaceFile(fragmentsAheadPathOf(path), bytes)) return;
  static_cast<void>(writeRecord(path, record));
}

std::int64_t fileSize(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

class FragmentFetch {
 public:
  FragmentFetch(int fd, const std::string& path, const FragmentList& playlist, const FragmentSettings& settings)
      : fd_(fd),
        path_(path),
        playlist_(playlist),
        settings_(settings),
        asked_{settings.stallSeconds, settings.stop, settings.headers},
        request_(fragmentRequest(asked_)) {}

  FetchOutcome run(FragmentRecord record, std::map<std::size_t, std::string> keptAhead) {
    double seconds = 0;
    for (std::size_t i = 0; i < record.done; ++i) seconds += playlist_.fragments[i].seconds;
    report(seconds, record.bytes);
    FragmentLookAhead ahead(playlist_, asked_, record.done, settings_.connections - 1, std::move(keptAhead));
    for (std::size_t i = record.done; i < playlist_.fragments.size(); ++i) {
      std::int64_t length = 0;
      const FragmentLookAhead::Taken taken = ahead.take(i);
      if (taken.silent) {
        keepAhead(path_, record, ahead.stopAndKeep());
        return silentOutcome(taken.error);
      }
      if (taken.bytes) {
        if (!cutTo(record.bytes)) return writeFailure(util::osError("truncate", path_));
        if (!util::writeAllAt(fd_, *taken.bytes, record.bytes)) return writeFailure(util::osError("write", path_));
        length = static_cast<std::int64_t>(taken.bytes->size());
      } else if (auto ended = fetchOne(playlist_.fragments[i].url, record.bytes, length)) {
        keepAhead(path_, record, ahead.stopAndKeep());
        return *ended;
      }
      record.bytes += length;
      record.done = i + 1;
      ahead.advance(record.done);
      // A record that cannot be written costs a later start this fragment's fetch again, nothing else.
      static_cast<void>(writeRecord(path_, record));
      seconds += playlist_.fragments[i].seconds;
      report(seconds, record.bytes);
    }
    FetchOutcome done{FetchEnd::complete, "", 0, false, bodyStarted_};
    done.size = record.bytes;
    return done;
  }

 private:
  // Fetches one fragment to `offset`, asking again while it drops; its length
  // goes to `length`. Returns how the whole fetch ended when it did.
  std::optional<FetchOutcome> fetchOne(const std::string& url, std::int64_t offset, std::int64_t& length) {
    std::size_t failures = 0;
    for (;;) {
      // A fragment begun again is written over from its start.
      if (!cutTo(offset)) return writeFailure(util::osError("truncate", path_));
      std::optional<long> refused;
      std::string writeError;
      length = 0;
      const auto onHead = [&](const net::ResponseHead& head) -> std::string {
        if (head.status < 200 || head.status > 299) {
          refused = head.status;
          return "HTTP " + std::to_string(head.status);
        }
        bodyStarted_ = true;
        return "";
      };
      const auto onChunk = [&](std::string_view chunk) -> std::string {
        if (!util::writeAllAt(fd_, chunk, offset + length)) {
          writeError = util::osError("write", path_);
          return writeError;
        }
        length += static_cast<std::int64_t>(chunk.size());
        return "";
      };
      const net::GetResult result = session_.get(url, request_, onHead, onChunk);
      if (settings_.stop.stop_requested()) return FetchOutcome{FetchEnd::stopped, net::kStopped, 0, false, bodyStarted_};
      if (!writeError.empty()) return writeFailure(writeError);
      std::string error;
      if (refused && *refused < 500) {
        return FetchOutcome{FetchEnd::refused, "HTTP " + std::to_string(*refused), *refused, false, bodyStarted_};
      }
      if (refused) {
        error = "HTTP " + std::to_string(*refused);  // the server's own trouble may pass
      } else if (result.ok) {
        return std::nullopt;
      } else if (result.timedOut) {
        return silentOutcome(result.error);
      } else {
        error = result.error;
      }
      if (failures >= settings_.retryDelays.size()) {
        return FetchOutcome{FetchEnd::failed, url + ": " + error, 0, false, bodyStarted_};
      }
      log::debug("fragment " + url + " dropped (" + error + "), asking for it again");
      if (!wait(settings_.retryDelays[failures++])) {
        return FetchOutcome{FetchEnd::stopped, net::kStopped, 0, false, bodyStarted_};
      }
    }
  }

  // Ends the file at `offset`. A file that ends there already is left alone:
  // a truncation to nothing makes ext4 write the whole file out when it is
  // closed (its guard for files rewritten in place).
  bool cutTo(std::int64_t offset) const { return fileSize(fd_) <= offset || ::ftruncate(fd_, offset) == 0; }

  // A fragment below one byte a second for the whole stall limit.
  FetchOutcome silentOutcome(std::string error) const {
    FetchOutcome silent{FetchEnd::failed, std::move(error), 0, false, bodyStarted_};
    silent.timedOut = true;
    return silent;
  }

  FetchOutcome writeFailure(std::string error) const {
    return {FetchEnd::failed, std::move(error), 0, true, bodyStarted_};
  }

  void report(double seconds, std::int64_t bytes) const {
    if (!settings_.progress) return;
    settings_.progress(playlist_.seconds > 0 ? std::min(seconds / playlist_.seconds, 1.0) : 0.0, bytes);
  }

  // False when the fetch was stopped during the wait.
  bool wait(std::chrono::milliseconds delay) const {
    std::mutex waitMutex;
    std::condition_variable_any woken;
    std::unique_lock lock(waitMutex);
    std::stop_token stop = settings_.stop;
    woken.wait_for(lock, stop, delay, [] { return false; });
    return !stop.stop_requested();
  }

  const int fd_;
  const std::string& path_;
  const FragmentList& playlist_;
  const FragmentSettings& settings_;
  const LookAheadSettings asked_;  // how fragments are asked for, here and ahead
  const net::GetOptions request_;
  net::Session session_;  // the fragments, one after another, over one connection
  bool bodyStarted_ = false;
};

}  // namespace

std::string fragmentRecordPathOf(const std::string& path) { return path + ".fragments"; }

std::string fragmentsAheadPathOf(const std::string& path) { return path + ".ahead"; }

FetchOutcome fetchFragments(const std::string& path, const FragmentList& playlist,
                            const FragmentSettings& settings) {
  const util::UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!file) {
    FetchOutcome notOpened{FetchEnd::failed, util::osError("open", path), 0, true, false};
    notOpened.notOpened = true;
    return notOpened;
  }
  FragmentRecord start{settings.playlistUrl, fingerprintOf(playlist), 0, 0};
  const auto kept = readRecord(path);
  if (kept && kept->playlistUrl == start.playlistUrl && kept->fingerprint == start.fingerprint &&
      kept->done <= playlist.fragments.size() && kept->bytes >= 0 && kept->bytes <= fileSize(file.get())) {
    start = *kept;
  } else {
    // Another playlist, or other fragments under the same address: from the first.
    std::remove(fragmentRecordPathOf(path).c_str());
  }
  auto keptAhead = takeKeptAhead(path, start, playlist.fragments.size());
  start.ahead.clear();
  FetchOutcome outcome = FragmentFetch(file.get(), path, playlist, settings).run(start, std::move(keptAhead));
  if (outcome.end == FetchEnd::complete && ::ftruncate(file.get(), outcome.size) != 0) {
    return {FetchEnd::failed, util::osError("truncate", path), 0, true, true};
  }
  if (outcome.end == FetchEnd::refused) {
    std::remove(path.c_str());
    std::remove(fragmentRecordPathOf(path).c_str());
    std::remove(fragmentsAheadPathOf(path).c_str());
  }
  return outcome;
}

}  // namespace kelvo::media
