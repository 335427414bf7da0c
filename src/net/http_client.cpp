#include "net/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kelvo::net {
namespace {

constexpr long kMaxRedirects = 10;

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

// What the write callback needs; lives on the caller's stack for one transfer.
struct Transfer {
  CURL* handle;
  const HeadHandler& onHead;
  const ChunkHandler& onChunk;
  bool headReported = false;
  std::string abortReason;  // set when a handler refused to go on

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
    if (onHead) abortReason = onHead(head);
    return abortReason.empty();
  }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer.reportHead()) return 0;
  if (transfer.onChunk) {
    transfer.abortReason = transfer.onChunk(std::string_view(data, bytes));
    if (!transfer.abortReason.empty()) return 0;  // makes libcurl stop with a write error
  }
  return bytes;
}

// A GET, or a POST of `postBody` when one is given.
GetResult perform(const std::string& url, const GetOptions& options, const std::string* postBody,
                  const HeadHandler& onHead, const ChunkHandler& onChunk) {
  initCurlOnce();
  GetResult result;
  const EasyHandle handle(curl_easy_init());
  if (!handle) {
    result.error = "cannot create an HTTP request";
    return result;
  }
  CURL* const h = handle.get();
  Transfer transfer{h, onHead, onChunk, false, {}};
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
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // time-outs must not use signals in a threaded program
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, options.receiveBufferBytes);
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

  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  if (!transfer.abortReason.empty()) {
    result.error = transfer.abortReason;
    return result;
  }
  if (code != CURLE_OK) {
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

}  // namespace

GetResult get(const std::string& url, const GetOptions& options, const HeadHandler& onHead,
              const ChunkHandler& onChunk) {
  return perform(url, options, nullptr, onHead, onChunk);
}

GetResult postText(const std::string& url, const GetOptions& options, const std::string& body, std::string& reply) {
  reply.clear();
  return perform(url, options, &body, nullptr, [&reply](std::string_view chunk) {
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
