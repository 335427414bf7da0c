#pragma once
// The program's one HTTP client (libcurl): streaming GETs with optional
// connection and stall time-outs.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::net {

struct GetOptions {
  long connectTimeoutSeconds = 0;  // 0: none
  // Abort when fewer than `stallMinBytesPerSecond` bytes per second arrive for
  // `stallSeconds` seconds; 0: never.
  long stallSeconds = 0;
  long stallMinBytesPerSecond = 1;
  std::vector<std::string> headers;  // "Name: value"
  // Bytes asked for per read from the connection; the handler still gets the
  // body in pieces of at most 16 KiB (libcurl's write size).
  long receiveBufferBytes = 32768;
};

struct ResponseHead {
  long status = 0;
  std::int64_t contentLength = -1;  // -1 when the server declares none
};

struct GetResult {
  bool ok = false;      // the transfer completed (whatever the status)
  std::string error;    // why it did not; the text of an aborting callback's error
  long status = 0;
};

// Called once with the status and declared length before the first body byte
// (also for an empty body). Return a non-empty error text to abort.
using HeadHandler = std::function<std::string(const ResponseHead&)>;
// Called for each piece of the body, up to 32 KiB. Return a non-empty error text to abort.
using ChunkHandler = std::function<std::string(std::string_view chunk)>;

GetResult get(const std::string& url, const GetOptions& options, const HeadHandler& onHead,
              const ChunkHandler& onChunk);

// A POST of `body` (its Content-Type goes in options.headers); the reply's
// body in memory (small replies only). Redirects are not followed.
GetResult postText(const std::string& url, const GetOptions& options, const std::string& body, std::string& reply);

// Convenience: the whole body in memory (small replies only).
GetResult getText(const std::string& url, const GetOptions& options, std::string& body);

}  // namespace kelvo::net
