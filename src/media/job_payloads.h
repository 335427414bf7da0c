#pragma once
// The exact texts of the DOWNLOAD_EVENT and CONVERT_EVENT payloads. The page
// parses them, so their shape is fixed: six decimals for the percentage, one
// blank before "data" in the fail form only, text values JSON-escaped.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "media/job_sink.h"

namespace kelvo::media {

inline constexpr const char* kDownloadEvent = "DOWNLOAD_EVENT";
inline constexpr const char* kConvertEvent = "CONVERT_EVENT";
// Beside each job event, the bytes its job has moved, for a page that shows
// sizes and speeds; a page that does not listen loses nothing.
inline constexpr const char* kDownloadSizeEvent = "DOWNLOAD_SIZE_EVENT";
inline constexpr const char* kConvertSizeEvent = "CONVERT_SIZE_EVENT";

// Download payloads carry the quality key; conversion payloads have none.
struct JobIdentity {
  std::string jobId;
  std::optional<std::string> key;
};

std::string progressPayload(const JobIdentity& job, double percent);
// `path` is reported with forward slashes only.
std::string successPayload(const JobIdentity& job, const std::string& path);
std::string failPayload(const JobIdentity& job, const std::string& error);
// A progress payload whose data is {"done": bytes, "total": bytes}, without
// "total" when it is not known (`total` < 0).
std::string sizePayload(const JobIdentity& job, std::int64_t done, std::int64_t total);

// Emits a job's payloads on its event, and its sizes on the matching size
// event. The escaped identity is made once: a download reports every chunk of
// its body. Sizes go out a few times a second at most (and when the last byte
// has come): enough for a speed, without doubling the page's events.
class JobReporter final : public JobSink {
 public:
  JobReporter(std::string eventName, JobIdentity job);
  // Jobs carry their reporter into their thread by value.
  JobReporter(const JobReporter& other);
  JobReporter& operator=(const JobReporter&) = delete;
  void progress(double percent) const override;
  void bytes(std::int64_t done, std::int64_t total) const override;
  void success(const std::string& path) const override;
  void fail(const std::string& error) const override;

 private:
  std::string eventName_;
  std::string sizeEventName_;
  JobIdentity job_;
  std::string progressHead_;  // the progress payload up to its value
  mutable std::atomic<std::int64_t> lastSizeAt_;  // steady clock, nanoseconds
};

}  // namespace kelvo::media
