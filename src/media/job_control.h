#pragma once
// The cancel of one running job. A cancel and the job's own end race: each
// claims the job's outcome in one step under one lock, so the job reports
// exactly one final event, the cancel's or its own, never both.
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "media/job_sink.h"

namespace kelvo::media {

class JobControl {
 public:
  // Asked from outside the job. True when the job was still running: it now
  // stops (its stop token is triggered) and ends with a fail carrying `text`.
  // False when it had already claimed its own outcome or was cancelled before.
  bool cancel(const std::string& text);

  // Asked by the job once it knows its outcome. True when that outcome stands;
  // false when a cancel came first, whose text is then `cancelText()`.
  bool claimOwnOutcome();

  bool cancelled() const;
  std::string cancelText() const;
  std::stop_token stopToken() const { return stop_.get_token(); }

 private:
  enum class State { running, cancelled, finished };
  mutable std::mutex mutex_;
  State state_ = State::running;
  std::string cancelText_;
  std::stop_source stop_;
};

// Puts a job's final events through its control: a job that was cancelled
// reports the cancel's fail whatever it ended with, removes the file its
// success names and `leftovers` (temporary files the inner sink does not
// remove itself), and sends no more progress. Without a control it passes
// everything through.
class OneOutcomeSink final : public JobSink {
 public:
  OneOutcomeSink(const JobSink& sink, JobControl* control, std::vector<std::string> leftovers = {});
  void progress(double percent) const override;
  void bytes(std::int64_t done, std::int64_t total) const override;
  void success(const std::string& path) const override;
  void fail(const std::string& error) const override;
  void started(process::ChildProcess& child) const override { sink_.started(child); }

 private:
  void removeLeftover() const;

  const JobSink& sink_;
  JobControl* control_;
  std::vector<std::string> leftovers_;
};

// The fail text of a cancelled job in the page's language ("cn" or English).
std::string cancelledText(const std::string& language);

}  // namespace kelvo::media
