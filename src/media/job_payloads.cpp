#include "media/job_payloads.h"

#include <algorithm>

#include "events/event_hub.h"
#include "util/json_text.h"
#include "util/number_text.h"

namespace kelvo::media {
namespace {

std::string head(const JobIdentity& job, const char* method) {
  std::string text = "{\"jobId\":\"" + util::jsonEscape(job.jobId) + "\",\"method\":\"" + method + "\"";
  if (job.key) text += ",\"key\":\"" + util::jsonEscape(*job.key) + "\"";
  return text;
}

std::string fixedSixDecimals(double value) { return util::fixedDecimals(value, 6); }

std::string progressHead(const JobIdentity& job) { return head(job, "progress") + ",\"data\":"; }

}  // namespace

std::string progressPayload(const JobIdentity& job, double percent) {
  return progressHead(job) + fixedSixDecimals(percent) + "}";
}

std::string successPayload(const JobIdentity& job, const std::string& path) {
  std::string forward = path;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  return head(job, "success") + ",\"data\":\"" + util::jsonEscape(forward) + "\"}";
}

std::string failPayload(const JobIdentity& job, const std::string& error) {
  return head(job, "fail") + ", \"data\":\"" + util::jsonEscape(error) + "\"}";
}

JobReporter::JobReporter(std::string eventName, JobIdentity job)
    : eventName_(std::move(eventName)), job_(std::move(job)), progressHead_(progressHead(job_)) {}

void JobReporter::progress(double percent) const {
  events::emitText(eventName_, progressHead_ + fixedSixDecimals(percent) + "}");
}

void JobReporter::success(const std::string& path) const {
  events::emitText(eventName_, successPayload(job_, path));
}

void JobReporter::fail(const std::string& error) const { events::emitText(eventName_, failPayload(job_, error)); }

}  // namespace kelvo::media
