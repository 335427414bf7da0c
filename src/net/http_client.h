#pragma once
// The program's one HTTP client (libcurl): streaming GETs with optional
// connection and stall time-outs. Only http and https are spoken, for the
// request and for every redirect; for addresses that come from outside, limits
// on redirects, total time and the addresses dialled.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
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
  // For a long body going to disk: larger reads from the connection, and each
  // read handed over whole (up to 32 KiB) rather than in libcurl's pieces of
  // at most 16 KiB, so a fast transfer calls the handler half as often.
  bool wholeReads = false;
  long totalTimeoutSeconds = 0;  // the whole transfer, redirects included; 0: none
  long maxRedirects = 10;        // 0: a redirect is answered as it is, not followed
  // Asked with every address a connection is about to be made to, after name
  // resolution and before anything is sent; a non-empty text refuses it and
  // becomes the error. Setting it also ignores proxies from the environment,
  // whose address would be the one checked instead of the destination's.
  std::function<std::string(const sockaddr& address, socklen_t length)> checkDestination;
  // A stop asked for ends the transfer at once, also one waiting on a silent
  // connection: its sockets are shut down under it. The error is then kStopped.
  std::stop_token stop;
};

inline constexpr const char* kStopped = "the transfer was stopped";

struct ResponseHead {
  long status = 0;
  std::int64_t contentLength = -1;  // -1 when the server declares none
  std::string contentType;          // as declared; empty when none
  // What a ranged or resumed fetch needs; each empty when the reply has none.
  std::string etag;
  std::string lastModified;
  std::string contentRange;
  // The address that answered, after any redirects: what a document's
  // relative links are read against.
  std::string finalUrl;
};

struct GetResult {
  bool ok = false;      // the transfer completed (whatever the status)
  std::string error;    // why it did not; the text of an aborting callback's error
  long status = 0;
  bool timedOut = false;  // ended by one of the time limits
};

// Called once with the status and declared length before the first body byte
// (also for an empty body). Return a non-empty error text to abort.
using HeadHandler = std::function<std::string(const ResponseHead&)>;
// Called for each piece of the body, up to 32 KiB, never empty. Return a
// non-empty error text to abort. What arrived before a transfer broke off is
// still handed over.
using ChunkHandler = std::function<std::string(std::string_view chunk)>;

GetResult get(const std::string& url, const GetOptions& options, const HeadHandler& onHead,
              const ChunkHandler& onChunk);

// Requests made one after another through one session keep their connection
// to a server open for the next, as a player does: a list of fragments then
// costs one handshake instead of one each, and a server that holds back a
// reply's last small packet on a new connection (waiting for an ACK the client
// delays) does so once. Used by one thread at a time.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  GetResult get(const std::string& url, const GetOptions& options, const HeadHandler& onHead,
                const ChunkHandler& onChunk);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A POST of `body` (its Content-Type goes in options.headers); the reply's
// body in memory (small replies only). Redirects are not followed.
GetResult postText(const std::string& url, const GetOptions& options, const std::string& body, std::string& reply);

// Convenience: the whole body in memory (small replies only).
GetResult getText(const std::string& url, const GetOptions& options, std::string& body);

}  // namespace kelvo::net
