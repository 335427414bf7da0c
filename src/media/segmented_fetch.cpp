#include "media/segmented_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "media/range_reply.h"
#include "net/http_client.h"
#include "util/fd.h"
#include "util/posix_io.h"

namespace kelvo::media {
namespace {

using namespace std::chrono_literals;

// How much the ranges may get ahead of the record between two writes of it;
// a program killed in between fetches that much again.
constexpr std::int64_t kRecordEveryBytes = 4 * 1024 * 1024;

// The chunk handler's way of ending a transfer that has filled its range.
constexpr const char* kRangeFilled = "the range is complete";

// One range and how far it got, counted from its start.
struct Span {
  Span(std::int64_t from, std::int64_t to, std::int64_t done) : start(from), end(to), received(done), written(done) {}
  const std::int64_t start;
  std::int64_t end;                    // -1: to the body's end; set by its own connection only
  std::atomic<std::int64_t> received;  // handed over by the connection
  std::atomic<std::int64_t> written;   // in the file
};

// Gathers a connection's small pieces into larger writes at its place in the
// file: a system call per 32 KiB piece costs more than the copy.
class SpanWriter {
 public:
  SpanWriter(int fd, std::int64_t offset) : fd_(fd), offset_(offset) { buffer_.reserve(kCapacity); }

  std::string append(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kCapacity) {
      if (auto error = flush(); !error.empty()) return error;
    }
    buffer_.append(bytes);
    return "";
  }

  std::string flush() {
    if (buffer_.empty()) return "";
    if (!util::writeAllAt(fd_, buffer_, offset_)) return std::strerror(errno);
    offset_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
    return "";
  }

  std::int64_t flushedTo() const { return offset_; }

 private:
  static constexpr std::size_t kCapacity = 256 * 1024;
  int fd_;
  std::int64_t offset_;
  std::string buffer_;
};

enum class Try { complete, again, plainNow, over };

class Fetch {
 public:
  Fetch(int fd, std::string partialPath, const FetchSettings& settings, const PercentHandler& progress)
      : fd_(fd), partialPath_(std::move(partialPath)), settings_(settings), progress_(progress) {}

  FetchOutcome fromStart() {
    const std::stop_callback onStop(settings_.stop, [this] { abort_.request_stop(); });
    Span& first = spans_.emplace_back(0, -1, 0);
    runSpan(first, true);
    return finish();
  }

  FetchOutcome remainder(const PartialRecord& record) {
    validator_ = record.validator;
    length_ = record.length;
    ranges_ = true;
    const std::stop_callback onStop(settings_.stop, [this] { abort_.request_stop(); });
    {
      const std::lock_guard lock(mutex_);
      for (const auto& span : record.spans) spans_.emplace_back(span.start, span.end, span.written);
      for (Span& span : spans_) {
        if (span.end == -1 || span.written < span.end - span.start) {
          workers_.emplace_back([this, &span] { runSpan(span, false); });
        }
      }
    }
    reportProgress();
    return finish();
  }

 private:
  // Tries one range until it is complete, the tries run out or the fetch ends.
  void runSpan(Span& span, bool probe) {
    std::size_t failures = 0;
    std::int64_t furthest = span.received;
    for (;;) {
      std::string error;
      const Try tried = attempt(span, probe, error);
      if (tried == Try::plainNow) continue;
      if (tried != Try::again) return;
      if (span.received > furthest) {
        furthest = span.received;  // it got further than ever: a new run of tries
        failures = 0;
      }
      if (failures >= settings_.retryDelays.size()) {
        end({FetchEnd::failed, error, 0, false, bodyStarted_});
        return;
      }
      log::debug("download connection dropped (" + error + "), trying again from byte " +
                 std::to_string(span.start + span.written));
      if (!wait(settings_.retryDelays[failures++])) {
        endIfStopped();
        return;
      }
      if (!ranges_) {
        // Without ranges the only way on is the whole body again.
        span.received = 0;
        span.written = 0;
        static_cast<void>(::ftruncate(fd_, 0));
      }
    }
  }

  Try attempt(Span& span, bool& probe, std::string& error) {
    const std::int64_t from = span.start + span.written;
    net::GetOptions options;
    options.stallSeconds = settings_.stallSeconds;
    options.stallMinBytesPerSecond = 1;
    options.wholeReads = true;  // a long body: fewer, larger pieces
    options.stop = abort_.get_token();
    options.headers = settings_.headers;
    if (probe) {
      // Asking for all of it as a range shows at once whether the server takes ranges.
      options.headers.push_back("Range: bytes=0-");
    } else if (ranges_) {
      options.headers.push_back("Range: bytes=" + std::to_string(from) + "-" +
                                (span.end >= 0 ? std::to_string(span.end - 1) : ""));
      if (!validator_.empty()) options.headers.push_back("If-Range: " + validator_);
    }

    std::optional<long> refused;
    bool changed = false;
    bool filled = false;
    std::string writeError;
    SpanWriter writer(fd_, from);
    std::int64_t received = span.written;
    const auto noteFlushed = [&] {
      if (span.start + span.written == writer.flushedTo()) return;
      span.written = writer.flushedTo() - span.start;
      keepRecord(false);
    };
    const auto onHead = [&](const net::ResponseHead& head) -> std::string {
      if (head.status < 200 || head.status > 299) {
        refused = head.status;
        return "HTTP " + std::to_string(head.status);
      }
      std::string mismatch = accept(span, probe, from, head);
      if (!mismatch.empty()) {
        changed = true;
        return mismatch;
      }
      bodyStarted_ = true;
      return "";
    };
    const auto onChunk = [&](std::string_view chunk) -> std::string {
      if (span.end >= 0) {
        const std::int64_t room = span.end - (span.start + received);
        if (static_cast<std::int64_t>(chunk.size()) >= room) {
          chunk = chunk.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
          filled = true;
        }
      }
      received += static_cast<std::int64_t>(chunk.size());
      span.received = received;
      writeError = writer.append(chunk);
      if (!writeError.empty()) return writeError;
      noteFlushed();
      reportProgress();
      return filled ? kRangeFilled : "";
    };
    const net::GetResult result = net::get(settings_.url, options, onHead, onChunk);
    if (!refused && !changed && writeError.empty()) {
      // What did arrive goes to the file, also when the transfer broke off.
      writeError = writer.flush();
      noteFlushed();
    }

    if (settings_.stop.stop_requested() || (abort_.stop_requested() && result.error == net::kStopped)) {
      endIfStopped();
      return Try::over;
    }
    if (!writeError.empty()) {
      end({FetchEnd::failed, "write " + partialPath_ + ": " + writeError, 0, true, true});
      return Try::over;
    }
    if (refused) {
      if (probe && *refused == 416) {
        // An empty body has no range to give: asked again without one.
        probe = false;
        return Try::plainNow;
      }
      if (*refused >= 500) {
        error = "HTTP " + std::to_string(*refused);
        return Try::again;  // the server's own trouble may pass
      }
      end({FetchEnd::refused, "HTTP " + std::to_string(*refused), *refused, false, bodyStarted_});
      return Try::over;
    }
    if (changed) {
      end({FetchEnd::changed, result.error, 0, false, bodyStarted_});
      return Try::over;
    }
    if (filled || (result.ok && span.end == -1)) return Try::complete;
    if (result.timedOut) {
      // Silent for the whole stall limit: a server gone quiet for that long is
      // not waited on again and again; the next start goes on from here.
      FetchOutcome silent{FetchEnd::failed, result.error, 0, false, bodyStarted_};
      silent.timedOut = true;
      end(std::move(silent));
      return Try::over;
    }
    error = result.ok ? "the connection closed before the range was complete" : result.error;
    return Try::again;
  }

  // Checks that a reply continues the file begun; the first reply also
  // decides how the rest is fetched. Returns "" or why it does not fit.
  std::string accept(Span& span, bool& probe, std::int64_t from, const net::ResponseHead& head) {
    const auto range = parseContentRange(head.contentRange);
    if (head.status == 206 && !range && probe) {
      // A partial answer without its range to "from the start": taken as the
      // whole body from a server that does not really know ranges.
      return acceptWhole(probe, head);
    }
    if (head.status == 206) {
      if (!range || range->first != from) return "the server answered another range";
      if (probe) {
        probe = false;
        plan(span, range->total, validatorOf(head));
        return "";
      }
      if (length_ >= 0 && range->total >= 0 && range->total != length_) return "the file changed";
      if (!head.etag.empty() && !validator_.empty() && validator_.front() == '"' && head.etag != validator_) {
        return "the file changed";
      }
      return "";
    }
    if (probe || (!ranges_ && from == 0)) return acceptWhole(probe, head);
    return "the server sent the whole file instead of a range";
  }

  std::string acceptWhole(bool& probe, const net::ResponseHead& head) {
    probe = false;
    const std::lock_guard lock(mutex_);
    ranges_ = false;
    length_ = head.contentLength;
    return "";
  }

  // With the first reply's length known: several ranges at once when the
  // body is long enough, else the one connection goes on alone.
  void plan(Span& first, std::int64_t total, std::string validator) {
    const std::lock_guard lock(mutex_);
    ranges_ = true;
    length_ = total;
    validator_ = std::move(validator);
    const int connections = std::clamp(settings_.connections, 1, kMaxConnections);
    if (total >= 0) first.end = total;
    if (connections > 1 && total >= kSegmentedMinBytes) {
      // At its full length from the start, so every range writes at its place.
      static_cast<void>(::ftruncate(fd_, total));
      const std::int64_t share = total / connections;
      first.end = share;
      for (int i = 1; i < connections; ++i) {
        Span& span = spans_.emplace_back(share * i, i + 1 == connections ? total : share * (i + 1), 0);
        workers_.emplace_back([this, &span] { runSpan(span, false); });
      }
    }
    writeRecordLocked();
  }

  FetchOutcome finish() {
    std::vector<std::jthread> workers;
    {
      const std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    workers.clear();  // joins them
    const std::lock_guard lock(mutex_);
    if (outcome_) {
      if (outcome_->end != FetchEnd::refused && outcome_->end != FetchEnd::changed) writeRecordLocked();
      return *outcome_;
    }
    FetchOutcome done{FetchEnd::complete, "", 0, false, bodyStarted_};
    done.size = length_ >= 0 ? length_.load() : spans_.front().received.load();
    // A body fetched again from its start may be shorter than what was there.
    if (::ftruncate(fd_, done.size) != 0) {
      return {FetchEnd::failed, util::osError("truncate", partialPath_), 0, true, true};
    }
    // The record then says the body is whole: a later start asks for nothing more.
    writeRecordLocked();
    return done;
  }

  void reportProgress() {
    if (!progress_ && !settings_.bytes) return;
    const std::lock_guard lock(progressMutex_);
    std::int64_t received = 0;
    {
      const std::lock_guard spansLock(mutex_);
      for (const Span& span : spans_) received += span.received;
    }
    if (length_ <= 0) {
      // No percentage without a declared length; the bytes still tell a speed.
      if (settings_.bytes) settings_.bytes(received, -1);
      return;
    }
    const double percent = static_cast<double>(received) / static_cast<double>(length_) * 100;
    if (percent <= lastPercent_) return;
    lastPercent_ = percent;
    if (progress_) progress_(percent);
    if (settings_.bytes) settings_.bytes(received, length_);
  }

  void keepRecord(bool always) {
    const std::lock_guard lock(mutex_);
    std::int64_t written = 0;
    for (const Span& span : spans_) written += span.written;
    if (!always && written - recorded_ < kRecordEveryBytes) return;
    writeRecordLocked();
  }

  // Without a validator and ranges the partial cannot be trusted later: no record.
  void writeRecordLocked() {
    if (validator_.empty() || !ranges_) {
      removePartialRecord(partialPath_);
      return;
    }
    PartialRecord record{settings_.url, validator_, length_, {}};
    std::int64_t written = 0;
    for (const Span& span : spans_) {
      record.spans.push_back({span.start, span.end, span.written});
      written += span.written;
    }
    if (writePartialRecord(partialPath_, record)) recorded_ = written;
  }

  // The first end of the fetch stands; every connection then stops.
  void end(FetchOutcome outcome) {
    {
      const std::lock_guard lock(mutex_);
      if (!outcome_) outcome_ = std::move(outcome);
    }
    abort_.request_stop();
  }

  void endIfStopped() {
    if (settings_.stop.stop_requested()) end({FetchEnd::stopped, net::kStopped, 0, false, bodyStarted_});
  }

  // False when the fetch ended during the wait.
  bool wait(std::chrono::milliseconds delay) {
    std::mutex waitMutex;
    std::condition_variable_any woken;
    std::unique_lock lock(waitMutex);
    const auto token = abort_.get_token();
    woken.wait_for(lock, token, delay, [] { return false; });
    return !token.stop_requested();
  }

  const int fd_;
  const std::string partialPath_;
  const FetchSettings& settings_;
  const PercentHandler& progress_;
  std::stop_source abort_;
  std::atomic<bool> bodyStarted_ = false;

  std::mutex mutex_;  // what follows
  std::deque<Span> spans_;  // a deque: a span stays where it is while more are added
  std::vector<std::jthread> workers_;
  std::atomic<bool> ranges_ = false;
  std::string validator_;
  std::atomic<std::int64_t> length_ = -1;
  std::int64_t recorded_ = 0;
  std::optional<FetchOutcome> outcome_;

  std::mutex progressMutex_;
  double lastPercent_ = -1;
};

}  // namespace

RetryDelays defaultRetryDelays() { return {1s, 2s, 4s}; }

FetchOutcome fetchFromStart(int fd, const std::string& partialPath, const FetchSettings& settings,
                            const PercentHandler& progress) {
  return Fetch(fd, partialPath, settings, progress).fromStart();
}

FetchOutcome fetchRemainder(int fd, const std::string& partialPath, const PartialRecord& record,
                            const FetchSettings& settings, const PercentHandler& progress) {
  return Fetch(fd, partialPath, settings, progress).remainder(record);
}

FetchOutcome fetchIntoPartial(const std::string& partialPath, const FetchSettings& settings,
                              const PercentHandler& progress) {
  // A server that answers with another file twice in a row is not followed further.
  constexpr int kStartsOver = 2;
  FetchOutcome outcome;
  for (int start = 0; start < kStartsOver; ++start) {
    const std::optional<PartialRecord> record = resumableRecord(partialPath, settings.url);
    // A partial that cannot be trusted is begun again; its record, if any, goes first.
    if (!record) removePartialRecord(partialPath);
    const util::UniqueFd file(::open(partialPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (record ? 0 : O_TRUNC), 0666));
    if (!file) {
      FetchOutcome notOpened{FetchEnd::failed, util::osError("open", partialPath), 0, true, false};
      notOpened.notOpened = true;
      return notOpened;
    }
    outcome = record ? fetchRemainder(file.get(), partialPath, *record, settings, progress)
                     : fetchFromStart(file.get(), partialPath, settings, progress);
    if (outcome.end != FetchEnd::changed) break;
    log::write(log::Level::info,
               "the file at " + settings.url + " changed (" + outcome.error + "); fetching it from its start");
    removePartialAndRecord(partialPath);
  }
  if (outcome.end == FetchEnd::refused || outcome.end == FetchEnd::changed) removePartialAndRecord(partialPath);
  if (outcome.end == FetchEnd::changed) outcome.error = "the file changed while it was fetched";
  return outcome;
}

}  // namespace kelvo::media
