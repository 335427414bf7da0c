#include "service/merge/merge_service.h"

#include <signal.h>

#include <algorithm>
#include <optional>
#include <variant>

#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_job.h"
#include "service/merge/merge_frames.h"

namespace kelvo::service::merge {
namespace {

constexpr std::size_t kLongestName = 128;

std::size_t workerCount(std::size_t asked) {
  if (asked > 0) return asked;
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

const char* stateName(MergeState state) {
  switch (state) {
    case MergeState::queued: return "queued";
    case MergeState::running: return "running";
    case MergeState::succeeded: return "succeeded";
    case MergeState::failed: return "failed";
  }
  return "failed";
}

MergeService::MergeService(MergeSettings settings, const parse::LinkSigner& signer, FinishedFiles& files,
                           MergeCallbacks callbacks)
    : settings_(std::move(settings)), signer_(signer), files_(files), callbacks_(std::move(callbacks)) {
  const std::size_t count = workerCount(settings_.workers);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  sweeper_ = std::jthread([this](std::stop_token stop) { sweepRegularly(stop); });
  watchdog_ = std::jthread([this](std::stop_token stop) { watchForStalls(stop); });
}

MergeService::~MergeService() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (const auto& job : dropped) finish(job, MergeState::failed, "The service stopped before the job could run.");
  stopRunning("The service stopped while the video was being prepared. Please try again.");
  sweeper_.request_stop();
  watchdog_.request_stop();
  for (auto& worker : workers_) worker.request_stop();
  workers_.clear();  // joins: each ends with the end of its stopped FFmpeg
}

std::string MergeService::request(const MergeRequest& request) {
  if (request.jobId.empty() || request.jobId.size() > kLongestName) return "The merge request names no job.";
  if (request.quality.empty() || request.quality.size() > kLongestName) return "The merge request names no quality.";
  auto params = parse::readMergeParams(request.paramsBase64, signer_);
  if (const auto* refusal = std::get_if<std::string>(&params)) return *refusal;

  Job job{request.customer, request.jobId, request.quality, std::get<parse::MergeParams>(std::move(params))};
  const JobKey key{job.customer, job.jobId, job.quality};
  std::string finishedName;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return "The service is stopping; please try again shortly.";
    const auto known = jobs_.find(key);
    if (known != jobs_.end()) {
      const JobRecord& record = known->second;
      if (record.state == MergeState::queued || record.state == MergeState::running) return kAccepted;
      if (record.state == MergeState::succeeded && files_.contains(record.fileName)) finishedName = record.fileName;
    }
    if (finishedName.empty()) {
      if (queue_.size() >= settings_.queueLimit) return "The service is busy; please try again in a few minutes.";
      jobs_[key] = JobRecord{MergeState::queued, ""};  // a second request from here on is the same job
    }
  }
  if (!finishedName.empty()) {
    // Asked again (say from History) while the file is still kept: hand it over again.
    publish(job.customer, successFrame(job.jobId, job.quality, settings_.filesBase + "/" + finishedName));
    return kAccepted;
  }
  // Recorded as queued before any worker can see it, so the record's states come in order.
  setState(job, MergeState::queued, "");
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    stopped = stopping_;
    if (!stopped) queue_.push_back(job);
  }
  if (stopped) {
    finish(job, MergeState::failed, "The service stopped before the job could run.");
    return "The service is stopping; please try again shortly.";
  }
  wake_.notify_one();
  return kAccepted;
}

void MergeService::work(std::stop_token stop) {
  while (true) {
    Job job{};
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_ || queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      jobs_[JobKey{job.customer, job.jobId, job.quality}].state = MergeState::running;
    }
    run(job);
  }
}

void MergeService::run(const Job& job) {
  setState(job, MergeState::running, "");
  files_.sweep();
  if (files_.underFloor()) {
    log::error("merge: free space under the floor in " + files_.settings().folder.string());
    finish(job, MergeState::failed, "The service has no room for the file right now. Please try again later.");
    return;
  }

  const FinishedFiles::Reservation file = files_.reserve(".mp4");
  const media::ComposeSettings compose{settings_.threads, settings_.vcodec, settings_.acodec};
  const auto args = media::composeArguments(job.params.videoUrl, job.params.audioUrl, job.params.referer, compose,
                                            file.partialPath.string());

  // FFmpeg writes a progress block several times a second; the clients get a few.
  auto lastSent = std::chrono::steady_clock::time_point::min();
  bool succeeded = false;
  std::string failure;
  std::string stopReason;
  std::optional<std::uint64_t> running;
  const auto release = [&] {
    if (!running) return;
    std::lock_guard lock(runningMutex_);
    stopReason = running_.at(*running).stopReason;
    running_.erase(*running);
  };

  media::CallbackSink listener;
  listener.onStarted = [&](process::ChildProcess& child) {
    bool stopNow = false;
    {
      std::lock_guard lock(mutex_);
      stopNow = stopping_;
    }
    std::lock_guard lock(runningMutex_);
    running = ++lastRunning_;
    running_.emplace(*running, Running{&child, file.partialPath, 0, std::chrono::steady_clock::now(), ""});
    if (stopNow) {
      running_.at(*running).stopReason = "The service stopped while the video was being prepared. Please try again.";
      child.signalGroup(SIGKILL);
    }
  };
  listener.onProgress = [&](double percent) {
    const auto now = std::chrono::steady_clock::now();
    if (lastSent != std::chrono::steady_clock::time_point::min() && now - lastSent < settings_.progressInterval) return;
    lastSent = now;
    publish(job.customer, progressFrame(job.jobId, job.quality, std::clamp(percent, 0.0, 100.0)));
  };
  listener.onSuccess = [&](const std::string&) {
    release();
    succeeded = stopReason.empty();
  };
  listener.onFail = [&](const std::string& error) {
    failure = error;
    release();
  };
  media::runFfmpegJob(settings_.ffmpegPath, args, file.partialPath.string(), listener);

  if (!succeeded) {
    files_.discard(file);
    log::write(log::Level::warning, "merge: job " + job.jobId + " " + job.quality + " failed: " +
                                        (stopReason.empty() ? failure : stopReason));
    finish(job, MergeState::failed,
           !stopReason.empty()
               ? stopReason
               : "The video could not be prepared: its streams could not be fetched or joined (FFmpeg: " + failure +
                     ").");
    return;
  }
  if (!files_.complete(file)) {
    finish(job, MergeState::failed, "The video was prepared but could not be stored. Please try again.");
    return;
  }
  finish(job, MergeState::succeeded, settings_.filesBase + "/" + file.name, file.name);
}

void MergeService::finish(const Job& job, MergeState state, const std::string& result, const std::string& fileName) {
  {
    std::lock_guard lock(mutex_);
    const JobKey key{job.customer, job.jobId, job.quality};
    if (state == MergeState::succeeded) {
      jobs_[key] = JobRecord{state, fileName};
    } else {
      jobs_.erase(key);  // a failed job may be asked for again
    }
  }
  if (state == MergeState::succeeded) {
    setState(job, state, successResult(result));
    publish(job.customer, successFrame(job.jobId, job.quality, result));
  } else {
    setState(job, state, result);
    publish(job.customer, errorFrame(job.jobId, job.quality, result));
  }
}

void MergeService::publish(CustomerId customer, const std::string& frame) {
  if (callbacks_.publish) callbacks_.publish(customer, frame);
}

void MergeService::setState(const Job& job, MergeState state, const std::string& result) {
  if (callbacks_.jobState) callbacks_.jobState(job.customer, job.jobId, job.quality, state, result);
}

void MergeService::sweepRegularly(std::stop_token stop) {
  std::mutex idle;
  std::condition_variable_any tick;
  while (!stop.stop_requested()) {
    files_.sweep();
    forgetVanishedFiles();
    std::unique_lock lock(idle);
    tick.wait_for(lock, stop, settings_.sweepInterval, [] { return false; });
  }
}

void MergeService::watchForStalls(std::stop_token stop) {
  const auto period = std::clamp<std::chrono::milliseconds>(settings_.stallLimit / 4, std::chrono::milliseconds(50),
                                                            std::chrono::seconds(5));
  std::mutex idle;
  std::condition_variable_any tick;
  while (!stop.stop_requested()) {
    {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(runningMutex_);
      for (auto& [serial, job] : running_) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(job.output, error);
        if (!error && size != job.size) {
          job.size = size;
          job.grew = now;
        } else if (job.stopReason.empty() && now - job.grew >= settings_.stallLimit) {
          job.stopReason = "The video's source stopped sending data. Please try again later.";
          job.child->signalGroup(SIGKILL);
        }
      }
    }
    std::unique_lock lock(idle);
    tick.wait_for(lock, stop, period, [] { return false; });
  }
}

void MergeService::stopRunning(const std::string& reason) {
  std::lock_guard lock(runningMutex_);
  for (auto& [serial, job] : running_) {
    if (job.stopReason.empty()) job.stopReason = reason;
    job.child->signalGroup(SIGKILL);
  }
}

void MergeService::forgetVanishedFiles() {
  std::lock_guard lock(mutex_);
  std::erase_if(jobs_, [this](const auto& entry) {
    return entry.second.state == MergeState::succeeded && !files_.contains(entry.second.fileName);
  });
}

}  // namespace kelvo::service::merge
