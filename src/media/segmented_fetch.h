#pragma once
// Fetches a body into one partial file, over one connection or, when the
// server takes ranges and the body is long, over several at once, each into
// its own part of the file. A connection that drops (not one that falls
// silent past the stall limit) is tried again from where it got to, after a
// growing wait; the partial's record is kept up to date so
// that a later start can go on from it too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "media/resumable_partial.h"

namespace kelvo::media {

// Shorter bodies come over one connection: opening more costs more than it gives.
inline constexpr std::int64_t kSegmentedMinBytes = 8 * 1024 * 1024;
inline constexpr int kDefaultConnections = 4;
inline constexpr int kMaxConnections = 16;

// The waits before each new try of a dropped connection; as many tries follow
// the first as there are waits.
using RetryDelays = std::vector<std::chrono::milliseconds>;
RetryDelays defaultRetryDelays();

struct FetchSettings {
  std::string url;
  long stallSeconds = 0;  // a connection this long below one byte a second ends the fetch
  int connections = 1;
  RetryDelays retryDelays;
  std::stop_token stop;  // ends every connection at once
  // Told the bytes fetched across all connections and the declared length,
  // each time the percentage is.
  std::function<void(std::int64_t received, std::int64_t length)> bytes;
  std::vector<std::string> headers = {};  // sent with every request ("Name: value")
};

enum class FetchEnd {
  complete,
  changed,  // the server sent another file than the one begun, or ignored a range it had taken
  refused,  // a status that is not 2xx and no server trouble (4xx and the like)
  failed,   // still dropping after every try, or the file could not be written
  stopped,
};

struct FetchOutcome {
  FetchEnd end = FetchEnd::failed;
  std::string error;
  long status = 0;           // refused: the status
  bool writeFailed = false;  // failed: writing the file, not the transfer
  bool bodyStarted = false;  // some reply's body had begun
  std::int64_t size = 0;     // complete: the body's length
  bool timedOut = false;     // failed: the source fell silent for the whole stall limit
  bool notOpened = false;    // failed: the partial file could not be opened
};

using PercentHandler = std::function<void(double percent)>;

// Fetches `settings.url` from the start into the empty file `fd`, whose path
// is `partialPath`. Progress is the share of the declared length fetched
// across all connections, reported from one thread at a time and only as it grows.
FetchOutcome fetchFromStart(int fd, const std::string& partialPath, const FetchSettings& settings,
                            const PercentHandler& progress);

// Goes on with the partial `fd` as `record` describes it, each range asked
// for only if the file is still the one the record's validator names.
FetchOutcome fetchRemainder(int fd, const std::string& partialPath, const PartialRecord& record,
                            const FetchSettings& settings, const PercentHandler& progress);

// Fetches `settings.url` into the partial file at `partialPath`: goes on from
// it when its record can be trusted for the address, else begins it again.
// A server that turns out to send another file than the one begun is asked
// once more from the start. A complete fetch leaves the file and its record
// (which then says so); a reply that is not 2xx, or a file changed twice,
// leaves neither; any other end leaves both for a later start.
FetchOutcome fetchIntoPartial(const std::string& partialPath, const FetchSettings& settings,
                              const PercentHandler& progress);

}  // namespace kelvo::media
