#pragma once
// Subtitles and covers fetched on the page's behalf from addresses it names:
// the routes "/video_parse/download/vtt?url=" and "/dimg?url=" decode the
// address (address_parameter.h) and answer with what these return.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "service/fetch/destination_policy.h"

namespace kelvo::service::fetch {

struct FetchOptions {
  // The same rules as the tools' proxy: loopback destinations are refused
  // unless allowed (the embedded service and local tests, never a service on
  // the internet), and so are the addresses the operator lists.
  DestinationRules destinations;
  long connectTimeoutSeconds = 10;
  long totalTimeoutSeconds = 30;
  long maxRedirects = 3;
  std::size_t maxSubtitleBytes = 4 * 1024 * 1024;
  std::size_t maxCoverBytes = 8 * 1024 * 1024;
  std::string ffmpeg = "ffmpeg";  // a path, or a name looked up on PATH
  std::chrono::seconds conversionTimeLimit{30};
  std::filesystem::path workDirectory = std::filesystem::temp_directory_path();
};

// What the route answers: the status, the content type and the body. Failures
// carry a short plain-text reason.
struct FetchReply {
  int status = 200;
  std::string contentType;
  std::string body;
};

class Fetcher {
 public:
  explicit Fetcher(FetchOptions options = {});

  // The subtitle at `url` as WebVTT ("text/vtt; charset=utf-8").
  FetchReply subtitle(const std::string& url) const;
  // The image at `url`, typed by its own bytes.
  FetchReply cover(const std::string& url) const;

 private:
  FetchOptions options_;
};

}  // namespace kelvo::service::fetch
