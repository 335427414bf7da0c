/*
 * Decides which final event a job sends when another thread may cancel it. JobControl keeps the
 * state and the cancel's text under one mutex; OneOutcomeSink asks it before handing an event to
 * the inner sink. Progress and sizes only look at the state, while success and fail claim it, and
 * a refused claim sends the cancel's text instead.
 */
#include "media/job_control.h"

#include <filesystem>
#include <system_error>

#include "log/log.h"

namespace kelvo::media {

bool JobControl::cancel(const std::string& text) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::running) return false;
    // State and text change under the same lock, so a job whose claim is refused finds the text
    // already set.
    state_ = State::cancelled;
    cancelText_ = text;
  }
  // Outside the lock: the stop callbacks signal FFmpeg and shut sockets down.
  stop_.request_stop();
  return true;
}

bool JobControl::claimOwnOutcome() {
  std::lock_guard lock(mutex_);
  // Only a cancel refuses the claim; claiming again after finishing is true once more.
  if (state_ == State::cancelled) return false;
  state_ = State::finished;
  return true;
}

bool JobControl::cancelled() const {
  std::lock_guard lock(mutex_);
  return state_ == State::cancelled;
}

std::string JobControl::cancelText() const {
  std::lock_guard lock(mutex_);
  return cancelText_;
}

OneOutcomeSink::OneOutcomeSink(const JobSink& sink, JobControl* control, std::vector<std::string> leftovers)
    : sink_(sink), control_(control), leftovers_(std::move(leftovers)) {}

void OneOutcomeSink::progress(double percent) const {
  if (control_ && control_->cancelled()) return;
  sink_.progress(percent);
}

void OneOutcomeSink::bytes(std::int64_t done, std::int64_t total) const {
  if (control_ && control_->cancelled()) return;
  sink_.bytes(done, total);
}

void OneOutcomeSink::success(const std::string& path) const {
  // A null control short-circuits into plain success, so control_ may be used freely below this
  // branch.
  if (!control_ || control_->claimOwnOutcome()) {
    sink_.success(path);
    return;
  }
  // The job got to its end just after the cancel: what it made goes all the same.
  std::error_code ignored;
  // The error_code form does not throw for a missing or locked file, so the fail below is still
  // sent.
  std::filesystem::remove(path, ignored);
  removeLeftover();
  log::write(log::Level::info, "cancelled: " + path);
  sink_.fail(control_->cancelText());
}

void OneOutcomeSink::fail(const std::string& error) const {
  if (!control_ || control_->claimOwnOutcome()) {
    sink_.fail(error);
    return;
  }
  removeLeftover();
  log::write(log::Level::info, "cancelled (" + error + ")");
  sink_.fail(control_->cancelText());
}

void OneOutcomeSink::removeLeftover() const {
  for (const auto& leftover : leftovers_) {
    std::error_code ignored;
    std::filesystem::remove(leftover, ignored);
  }
}

std::string cancelledText(const std::string& language) {
  return language == "cn" ? "已取消" : "Cancelled";
}

}  // namespace kelvo::media
