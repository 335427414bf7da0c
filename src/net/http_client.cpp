#include "net/http_client.h"

#include <curl/curl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kelvo::net {
namespace {

constexpr long kDefaultReceiveBytes = 32768;
constexpr long kWholeReadReceiveBytes = 128 * 1024;
constexpr std::size_t kWholeReadLimit = 32 * 1024;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// libcurl hands a read from the connection over in pieces of at most
// CURL_MAX_WRITE_SIZE bytes. Joining the pieces of one read again makes each
// chunk what one read of up to 32 KiB gave, while a slow transfer still
// hands over every read.
class ReadJoiner {
 public:
  // The chunk completed by this piece, or an empty view while a read is
  // still being joined.
  std::string_view add(std::string_view piece) {
    pending_.append(piece);
    const bool readEnded = piece.size() < CURL_MAX_WRITE_SIZE || pending_.size() >= kWholeReadLimit;
    if (!readEnded) return {};
    return take();
  }
  // What is left at the end of the body.
  std::string_view take() {
    completed_.swap(pending_);
    pending_.clear();
    return completed_;
  }

 private:
  std::string pending_;
  std::string completed_;
};

// The value of a header of the last reply (after redirects), "" when absent.
std::string headerOfFinalReply(CURL* handle, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header) return "";
  return header->value;
}

// What the write callback needs; lives on the caller's stack for one transfer.
struct Transfer {
  CURL* handle;
  const HeadHandler& onHead;
  const ChunkHandler& onChunk;
  bool headReported = false;
  std::string abortReason;  // set when a handler refused to go on
  std::optional<ReadJoiner> joiner;  // with whole reads

  bool deliver(std::string_view chunk) {
    if (chunk.empty() || !onChunk) return true;
    abortReason = onChunk(chunk);
    return abortReason.empty();
  }

  // Reports the final response's head once; libcurl hands over no body of a
  // redirect it follows, so the first body byte belongs to the final response.
  bool reportHead() {
    if (headReported) return true;
    headReported = true;
    ResponseHead head;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
      head.contentLength = static_cast<std::int64_t>(length);
    }
    const char* type = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) head.contentType = type;
    head.etag = headerOfFinalReply(handle, "ETag");
    head.lastModified = headerOfFinalReply(handle, "Last-Modified");
    head.contentRange = headerOfFinalReply(handle, "Content-Range");
    char* effective = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      head.finalUrl = effective;
    }
    if (onHead) abortReason = onHead(head);
    return abortReason.empty();
  }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer.reportHead()) return 0;
  const std::string_view piece(data, bytes);
  // A refusing handler makes libcurl stop with a write error.
  if (!transfer.deliver(transfer.joiner ? transfer.joiner->add(piece) : piece)) return 0;
  return bytes;
}

// The sockets of one transfer, so that a stop from another thread can shut
// them down: libcurl then wakes from its wait at once instead of after its
// next time-out. A socket leaves the list under the lock before it is closed,
// so a stop never reaches a descriptor number that was handed out again.
// In a session the guard outlives each transfer, as the connection it keeps
// does, and is handed each transfer's check and stop in turn.
class SocketGuard {
 public:
  SocketGuard() = default;
  SocketGuard(const std::function<std::string(const sockaddr&, socklen_t)>& check, std::stop_token stop) {
    begin(check, std::move(stop));
  }

  std::string refusal;  // the destination check's, when it refused

  void begin(const std::function<std::string(const sockaddr&, socklen_t)>& check, std::stop_token stop) {
    std::lock_guard lock(mutex_);
    check_ = &check;
    stop_ = std::move(stop);
    stopped_ = false;
    refusal.clear();
  }

  curl_socket_t open(const curl_sockaddr& address) {
    if (check_ && *check_) {
      std::string refused = (*check_)(address.addr, static_cast<socklen_t>(address.addrlen));
      if (!refused.empty()) {
        if (refusal.empty()) refusal = std::move(refused);
        return CURL_SOCKET_BAD;
      }
    }
    std::lock_guard lock(mutex_);
    if (stopped_) return CURL_SOCKET_BAD;
    const int fd = ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }

  int close(curl_socket_t fd) {
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    return ::close(fd);
  }

  void stopAll() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

  bool stopped() const { return stop_.stop_requested(); }
  const std::stop_token& stopToken() const { return stop_; }

 private:
  const std::function<std::string(const sockaddr&, socklen_t)>* check_ = nullptr;
  std::stop_token stop_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<int> open_;
};

curl_socket_t openGuardedSocket(void* user, curlsocktype, curl_sockaddr* address) {
  return static_cast<SocketGuard*>(user)->open(*address);
}

int closeGuardedSocket(void* user, curl_socket_t fd) { return static_cast<SocketGuard*>(user)->close(fd); }

// Also covers the steps before a socket exists (name resolution).
int checkStopped(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<SocketGuard*>(user)->stopped() ? 1 : 0;
}

// A GET, or a POST of `postBody` when one is given, on `h` with its sockets
// opened and closed through `guard`.
// A session's guard sees every socket, as one may be reused by a later transfer
// that has a stop to reach it with.
GetResult perform(CURL* h, SocketGuard& guard, bool inSession, const std::string& url, const GetOptions& options,
                  const std::string* postBody, const HeadHandler& onHead, const ChunkHandler& onChunk) {
  GetResult result;
  Transfer transfer{h, onHead, onChunk, false, {}, {}};
  if (options.wholeReads) transfer.joiner.emplace();
  char detail[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  for (const auto& line : options.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) {
      result.error = "cannot add a request header";
      return result;
    }
    static_cast<void>(headers.release());  // now owned by `grown`
    headers.reset(grown);
  }

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Addresses come from remote frames and redirects: other schemes (file,
  // gopher, dict, ftp, ...) would read local files or reach local services.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
  if (options.totalTimeoutSeconds > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, options.totalTimeoutSeconds);
  if (options.checkDestination) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (options.checkDestination || options.stop.stop_possible() || inSession) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openGuardedSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &guard);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeGuardedSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &guard);
  }
  if (options.stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkStopped);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &guard);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use signals in a threaded program
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, options.wholeReads ? kWholeReadReceiveBytes : kDefaultReceiveBytes);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (postBody) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, postBody->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
    // A redirect after a POST must not repeat the body elsewhere.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (options.connectTimeoutSeconds > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
  if (options.stallSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stallSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.stallMinBytesPerSecond);
  }

  CURLcode code = CURLE_OK;
  {
    const std::stop_callback onStop(guard.stopToken(), [&guard] { guard.stopAll(); });
    code = curl_easy_perform(h);
  }
  if (guard.stopped()) {
    result.error = kStopped;
    return result;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  // The last read being joined, also when the transfer broke off after it.
  if (transfer.abortReason.empty() && transfer.joiner) transfer.deliver(transfer.joiner->take());
  if (!transfer.abortReason.empty()) {
    result.error = transfer.abortReason;
    return result;
  }
  if (!guard.refusal.empty()) {
    result.error = guard.refusal;
    return result;
  }
  if (code != CURLE_OK) {
    result.timedOut = code == CURLE_OPERATION_TIMEDOUT;
    result.error = detail[0] ? std::string(detail) : std::string(curl_easy_strerror(code));
    return result;
  }
  // An empty body never reaches the write callback; its head still counts.
  if (!transfer.reportHead()) {
    result.error = transfer.abortReason;
    return result;
  }
  result.ok = true;
  return result;
}

// One transfer on a handle of its own, closed with it.
GetResult performOnce(const std::string& url, const GetOptions& options, const std::string* postBody,
                      const HeadHandler& onHead, const ChunkHandler& onChunk) {
  initCurlOnce();
  // Before the handle: libcurl closes the handle's sockets through it at cleanup.
  SocketGuard guard(options.checkDestination, options.stop);
  const EasyHandle handle(curl_easy_init());
  if (!handle) {
    GetResult result;
    result.error = "cannot create an HTTP request";
    return result;
  }
  return perform(handle.get(), guard, false, url, options, postBody, onHead, onChunk);
}

}  // namespace

// The guard before the handle, as in performOnce: the handle goes first.
struct Session::State {
  SocketGuard guard;
  EasyHandle handle;
};

Session::Session() : state_(std::make_unique<State>()) {
  initCurlOnce();
  state_->handle.reset(curl_easy_init());
}

Session::~Session() = default;

GetResult Session::get(const std::string& url, const GetOptions& options, const HeadHandler& onHead,
                       const ChunkHandler& onChunk) {
  if (!state_->handle) return performOnce(url, options, nullptr, onHead, onChunk);
  // Every option back to its default; the connections it holds stay open.
  curl_easy_reset(state_->handle.get());
  state_->guard.begin(options.checkDestination, options.stop);
  return perform(state_->handle.get(), state_->guard, true, url, options, nullptr, onHead, onChunk);
}

GetResult get(const std::string& url, const GetOptions& options, const HeadHandler& onHead,
              const ChunkHandler& onChunk) {
  return performOnce(url, options, nullptr, onHead, onChunk);
}

GetResult postText(const std::string& url, const GetOptions& options, const std::string& body, std::string& reply) {
  reply.clear();
  return performOnce(url, options, &body, nullptr, [&reply](std::string_view chunk) {
    reply.append(chunk);
    return std::string();
  });
}

GetResult getText(const std::string& url, const GetOptions& options, std::string& body) {
  body.clear();
  return get(url, options, nullptr, [&body](std::string_view chunk) {
    body.append(chunk);
    return std::string();
  });
}

}  // namespace kelvo::net
