#pragma once
// The exact texts of the DOWNLOAD_EVENT and CONVERT_EVENT payloads. The page
// parses them, so their shape is fixed: six decimals for the percentage, one
// blank before "data" in the fail form only, text values JSON-escaped.
#include <optional>
#include <string>

#include "media/job_sink.h"

namespace kelvo::media {

inline constexpr const char* kDownloadEvent = "DOWNLOAD_EVENT";
inline constexpr const char* kConvertEvent = "CONVERT_EVENT";

// Download payloads carry the quality key; conversion payloads have none.
struct JobIdentity {
  std::string jobId;
  std::optional<std::string> key;
};

std::string progressPayload(const JobIdentity& job, double percent);
// `path` is reported with forward slashes only.
std::string successPayload(const JobIdentity& job, const std::string& path);
std::string failPayload(const JobIdentity& job, const std::string& error);

// Emits a job's payloads on its event. The escaped identity is made once: a
// download reports every chunk of its body.
class JobReporter final : public JobSink {
 public:
  JobReporter(std::string eventName, JobIdentity job);
  void progress(double percent) const override;
  void success(const std::string& path) const override;
  void fail(const std::string& error) const override;

 private:
  std::string eventName_;
  JobIdentity job_;
  std::string progressHead_;  // the progress payload up to its value
};

}  // namespace kelvo::media
