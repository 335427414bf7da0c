/*
 * Builds the JSON texts of a job's events by hand and emits them. The free functions each make one
 * payload from the job's identity; JobReporter uses them for outcomes and sizes, but keeps the
 * start of its progress text ready, so a progress call adds just the number and the closing brace.
 * Sizes go out under a separate event name, spaced by an atomic time stamp that concurrent callers
 * share.
 */
#include "media/job_payloads.h"

#include <algorithm>
#include <chrono>

#include "events/event_hub.h"
#include "util/json_text.h"
#include "util/number_text.h"

namespace kelvo::media {
namespace {

// Leaves the object open: the caller adds "data" and the closing brace. `method` goes in
// unescaped, so it must need no escaping.
std::string head(const JobIdentity& job, const char* method) {
  std::string text = "{\"jobId\":\"" + util::jsonEscape(job.jobId) + "\",\"method\":\"" + method + "\"";
  if (job.key) text += ",\"key\":\"" + util::jsonEscape(*job.key) + "\"";
  return text;
}

std::string fixedSixDecimals(double value) { return util::fixedDecimals(value, 6); }

std::string progressHead(const JobIdentity& job) { return head(job, "progress") + ",\"data\":"; }

constexpr std::chrono::milliseconds kSizeInterval{250};

std::int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string sizeEventOf(const std::string& eventName) {
  // Any name other than the convert event counts as a download.
  return eventName == kConvertEvent ? kConvertSizeEvent : kDownloadSizeEvent;
}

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

std::string sizePayload(const JobIdentity& job, std::int64_t done, std::int64_t total) {
  std::string data = "{\"done\":" + std::to_string(done);
  if (total >= 0) data += ",\"total\":" + std::to_string(total);
  // The first brace closes the data object, the second the one head() opened.
  return progressHead(job) + data + "}}";
}

// The members are initialised in declared order, so sizeEventName_ and progressHead_ read
// eventName_ and job_ after these were moved in. The stamp starts one interval back, which lets
// the first size through at once.
JobReporter::JobReporter(std::string eventName, JobIdentity job)
    : eventName_(std::move(eventName)),
      sizeEventName_(sizeEventOf(eventName_)),
      job_(std::move(job)),
      progressHead_(progressHead(job_)),
      lastSizeAt_(steadyNow() - std::chrono::nanoseconds(kSizeInterval).count()) {}

// An atomic cannot be copied, so its value is loaded by hand; the copy then spaces its sizes on
// its own.
JobReporter::JobReporter(const JobReporter& other)
    : eventName_(other.eventName_),
      sizeEventName_(other.sizeEventName_),
      job_(other.job_),
      progressHead_(other.progressHead_),
      lastSizeAt_(other.lastSizeAt_.load()) {}

void JobReporter::progress(double percent) const {
  events::emitText(eventName_, progressHead_ + fixedSixDecimals(percent) + "}");
}

void JobReporter::bytes(std::int64_t done, std::int64_t total) const {
  const std::int64_t now = steadyNow();
  std::int64_t last = lastSizeAt_.load();
  const bool whole = total >= 0 && done >= total;
  // 100 ms after the last size, 5 of 10 bytes is dropped but 10 of 10 goes out; an unknown total
  // (-1) is never whole, so it always waits.
  if (!whole && now - last < std::chrono::nanoseconds(kSizeInterval).count()) return;
  // One of two reporters racing within the interval stays quiet.
  if (!whole && !lastSizeAt_.compare_exchange_strong(last, now)) return;
  if (whole) lastSizeAt_.store(now);
  events::emitText(sizeEventName_, sizePayload(job_, done, total));
}

void JobReporter::success(const std::string& path) const {
  events::emitText(eventName_, successPayload(job_, path));
}

void JobReporter::fail(const std::string& error) const { events::emitText(eventName_, failPayload(job_, error)); }

}  // namespace kelvo::media
