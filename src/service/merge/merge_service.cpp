/*
 * Queues merges of a video and an audio stream as rows in a shared store and runs them with FFmpeg
 * on worker threads. A request checks the signed parameters and adds a row; a worker on this or
 * another instance claims it under a lease, runs FFmpeg into a partial file, and finish records
 * the end before the customer hears of it. Three more threads sweep old files, renew leases and
 * stop jobs that hang or grow too large. Those threads, a cancel and the destructor reach a
 * running FFmpeg through running_, guarded by runningMutex_: they set a flag or reason and kill
 * the process, and run reads that mark afterwards to choose what to report. mutex_ guards
 * stopping_, wakeups_ and claims_, and is never held together with runningMutex_.
 */
#include "service/merge/merge_service.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <random>

#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_job.h"
#include "service/merge/merge_frames.h"
#include "service/texts.h"

namespace kelvo::service::merge {
namespace {

// In bytes, for a job id and a quality alike: 128 pass, 129 are refused before the store is asked
// anything.
constexpr std::size_t kLongestName = 128;

// Wall-clock time, because leases and row times are compared between instances; limits inside one
// process use steady_clock instead.
std::int64_t millisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Random enough that two instances (or two runs of one) never share a name.
std::string instanceName() {
  // Two 32-bit draws make 64 bits, at most 16 hex digits; to_chars writes no leading zeros and no
  // terminator, so the string is built from the end it returns.
  std::random_device device;
  const std::uint64_t value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  char text[17];
  const auto [end, ec] = std::to_chars(text, text + 16, value, 16);
  return std::string(text, end) + "-" + std::to_string(::getpid());
}

// Does `work` now and then every `period` until `stop` is asked for; a stop
// ends the wait at once.
template <class Work>
void everyUntilStopped(const std::stop_token& stop, std::chrono::milliseconds period, Work work) {
  // Nobody else locks this mutex; the wait just needs one. The predicate is always false, so a
  // wait ends with the period or the stop, never with a spurious wakeup.
  std::mutex idle;
  std::condition_variable_any tick;
  while (!stop.stop_requested()) {
    work();
    std::unique_lock lock(idle);
    tick.wait_for(lock, stop, period, [] { return false; });
  }
}

std::size_t workerCount(std::size_t asked) {
  if (asked > 0) return asked;
  // hardware_concurrency may return 0 when the number is unknown, and without a worker no queued
  // job would run here.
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
  // Reached only by a value outside the enumeration.
  return "failed";
}

MergeService::MergeService(MergeSettings settings, const parse::LinkSigner& signer, FinishedFiles& files,
                           store::MergeQueue& store, MergeCallbacks callbacks)
    : settings_(std::move(settings)),
      signer_(signer),
      files_(files),
      store_(store),
      callbacks_(std::move(callbacks)),
      instance_(instanceName()) {
  // Threads start in the body, after the members above are set: a worker may claim and run a job
  // before the constructor returns.
  const std::size_t count = workerCount(settings_.workers);
  for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  sweeper_ = std::jthread([this](std::stop_token stop) { sweepRegularly(stop); });
  watchdog_ = std::jthread([this](std::stop_token stop) { watchForStalls(stop); });
  leaseKeeper_ = std::jthread([this](std::stop_token stop) { keepLeases(stop); });
}

MergeService::~MergeService() {
  {
    // Set before the running jobs are handed back, so that workers claim nothing more and an
    // onStarted that reads the flag from now on kills its own FFmpeg.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  handBackRunning();
  sweeper_.request_stop();
  watchdog_.request_stop();
  leaseKeeper_.request_stop();
  for (auto& worker : workers_) worker.request_stop();
  workers_.clear();  // joins: each ends with the end of its stopped FFmpeg
}

// A new name for each claim, such as "<instance>-1" then "<instance>-2". If this instance claims a
// row again after losing its lease, the earlier run's late renewal or finish still carries the old
// name and can be told apart.
std::string MergeService::newOwner() {
  std::lock_guard lock(mutex_);
  return instance_ + "-" + std::to_string(++claims_);
}

// Success means the merge is under way or already done, not that a new row was made. The signature
// is checked before the store is touched, and a store failure becomes a refusal instead of an
// exception.
Result<void> MergeService::request(const MergeRequest& request, std::optional<std::int64_t> now) {
  if (request.jobId.empty() || request.jobId.size() > kLongestName) return refuse(texts::mergeNamesNoJob);
  if (request.quality.empty() || request.quality.size() > kLongestName) return refuse(texts::mergeNamesNoQuality);
  // Link expiry is counted in seconds, the rows' times in milliseconds.
  const parse::LinkCheck check{request.customer, now.value_or(millisecondsNow() / 1000)};
  const auto params = parse::readMergeParams(request.paramsBase64, signer_, check);
  if (!params) return params.refusal();
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return refuse(texts::serviceStopping);
  }

  try {
    std::string vanished;
    // A queued or running row answers at once, before the limits below, so asking again costs the
    // customer nothing. A failed row falls through and is queued anew.
    if (const auto row = store_.mergeJob(request.customer, request.jobId, request.quality)) {
      if (row->state == "queued" || row->state == "running") return {};
      if (row->state == "succeeded") {
        if (files_.contains(row->fileName)) {
          // Asked again (say from History) while the file is still kept: hand it over again.
          publish(request.customer,
                  successFrame(request.jobId, request.quality, settings_.filesBase + "/" + row->fileName));
          return {};
        }
        // The finished file is gone, so the merge is made again; its old name goes along to
        // enqueueMerge and stays empty in the other cases.
        vanished = row->fileName;
      }
    }
    if (store_.countQueuedMerges() >= static_cast<std::int64_t>(settings_.queueLimit)) {
      return refuse(texts::mergeQueueFull);
    }
    // Zero means no limit per customer. With 3, a request is refused once 3 merges are active.
    if (settings_.perCustomer > 0 &&
        store_.countActiveMerges(request.customer) >= static_cast<std::int64_t>(settings_.perCustomer)) {
      return refuseWith(texts::mergesUnderWay, std::to_string(settings_.perCustomer));
    }
    // Recorded as queued before the row can be claimed, so the record's states come in order.
    setState(request.customer, request.jobId, request.quality, MergeState::queued, "");
    if (!store_.enqueueMerge(store::NewMergeJob{request.customer, request.jobId, request.quality,
                                                request.paramsBase64, millisecondsNow(), vanished})) {
      return {};  // asked for at the same moment elsewhere, and under way there
    }
  } catch (const std::exception& error) {
    log::error(std::string("merge: cannot queue a job: ") + error.what());
    return refuse(texts::cannotQueueMerge);
  }
  {
    // Counted under the mutex, so a request arriving between a worker's empty claim and its wait
    // is not missed: the wait's predicate sees the count and returns at once.
    std::lock_guard lock(mutex_);
    ++wakeups_;
  }
  wake_.notify_one();
  return {};
}

// False when no such merge is queued or running, when the job's own end was recorded first, or
// when the store fails; no frame is sent then.
bool MergeService::cancel(CustomerId customer, const std::string& jobId, const std::string& quality,
                          const std::string& reason) {
  std::int64_t row = 0;
  try {
    const auto found = store_.mergeJob(customer, jobId, quality);
    if (!found || (found->state != "queued" && found->state != "running")) return false;
    // Whoever holds the row loses it here; only one of a cancel and the job's
    // own end can record the end, and only that one sends a frame.
    if (!store_.cancelMerge(found->id, reason, millisecondsNow())) return false;
    row = found->id;
  } catch (const std::exception& error) {
    log::error(std::string("merge: cannot cancel a job: ") + error.what());
    return false;
  }
  {
    // Run here, it stops now; on another instance, at its next lease renewal.
    std::lock_guard lock(runningMutex_);
    // The map is keyed by a serial for each start, not by row, so it is searched through. The
    // child pointer is used only under this mutex while its entry is listed; release in run
    // removes the entry under the same mutex.
    for (auto& [serial, job] : running_) {
      if (job.row != row) continue;
      job.cancelled = true;
      job.child->signalGroup(SIGKILL);
    }
  }
  log::write(log::Level::info, "merge: job " + jobId + " " + quality + " cancelled by its customer");
  setState(customer, jobId, quality, MergeState::failed, reason);
  publish(customer, errorFrame(jobId, quality, reason));
  return true;
}

// After a job the worker looks for the next one without waiting, so a backlog drains at full
// speed. A failed claim leaves the row empty and is treated like an empty queue, which keeps a
// broken store from being asked in a tight loop.
void MergeService::work(std::stop_token stop) {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || stop.stop_requested()) return;
    }
    const std::string owner = newOwner();
    std::optional<store::MergeJob> row;
    try {
      const std::int64_t now = millisecondsNow();
      row = store_.claimMerge(owner, now, now + settings_.lease.count());
    } catch (const std::exception& error) {
      log::error(std::string("merge: cannot look for jobs: ") + error.what());
    }
    if (row) {
      run(*row, owner);
      continue;
    }
    std::unique_lock lock(mutex_);
    // The poll interval finds what raises no wakeup here: jobs queued on other instances and rows
    // whose lease ran out.
    wake_.wait_for(lock, stop, settings_.pollInterval, [this] { return stopping_ || wakeups_ > 0; });
    if (wakeups_ > 0) --wakeups_;
  }
}

// Takes one claimed row to its end. Ways out that report a result go through finish; a cancelled,
// lost or handed-back job leaves without one, since its end is told elsewhere or still to come.
void MergeService::run(const store::MergeJob& row, const std::string& owner) {
  const Job job{row.customer, row.jobId, row.quality, row.id, owner};
  // Keeps a job that breaks its worker each time from being claimed forever: with maxAttempts 3, a
  // row arriving with attempts 4 is failed without starting FFmpeg.
  if (row.attempts > settings_.maxAttempts) {
    finish(job, false, say(texts::mergeInterrupted, "en"));
    return;
  }
  // Checked when it was asked for; a job that waited in the queue past the
  // link's expiry still runs.
  auto read = parse::readMergeParams(row.params, signer_, parse::LinkCheck{row.customer, std::nullopt});
  if (!read) {
    finish(job, false, say(read.refusal(), "en"));
    return;
  }
  const parse::MergeParams params = *std::move(read);

  setState(job.customer, job.jobId, job.quality, MergeState::running, "");
  // Until onStarted lists the child, a cancel finds nothing to kill here. This look catches one
  // that came earlier; a later one is noticed at a lease renewal.
  if (const auto reason = cancelledMeanwhile(job)) {
    // The cancel's "failed" may have been recorded before "running" just now.
    setState(job.customer, job.jobId, job.quality, MergeState::failed, *reason);
    return;
  }
  // Expired files go first, so a job is not refused for space they still hold.
  files_.sweep();
  if (files_.underFloor()) {
    log::error("merge: free space under the floor in " + files_.settings().folder.string());
    finish(job, false, say(texts::noRoomForFile, "en"));
    return;
  }

  // Kept until run returns: FFmpeg reaches its sources through the route, and after a failure the
  // route tells whether it refused a destination.
  std::unique_ptr<proxy::Route> route;
  media::ComposeSettings compose{settings_.threads, settings_.vcodec, settings_.acodec, media::kStallSeconds, ""};
  if (settings_.openRoute) {
    auto opened = settings_.openRoute();
    if (!opened) {
      log::error("merge: no way to the network");
      finish(job, false, say(texts::sourceUnreachable, "en"));
      return;
    }
    route = *std::move(opened);
    compose.httpProxy = route->url();
  }
  const FinishedFiles::Reservation file = files_.reserve(".mp4");
  const auto args =
      media::composeArguments(params.videoUrl, params.audioUrl, params.referer, compose, file.partialPath.string(),
                              params.streams);

  // FFmpeg writes a progress block several times a second; the clients get a few.
  auto lastSent = std::chrono::steady_clock::time_point::min();
  bool succeeded = false;
  std::string failure;
  // A copy of the entry in running_, taken when FFmpeg ends. If it never started, this stays blank
  // and the text from onFail is the reason.
  Running ended{};
  std::optional<std::uint64_t> running;
  // Copying and erasing under one lock means a mark set by another thread is either in the copy or
  // never made, and no thread can signal the child afterwards.
  const auto release = [&] {
    if (!running) return;
    std::lock_guard lock(runningMutex_);
    ended = running_.at(*running);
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
    // Both times begin here, so the stall and time limits count from FFmpeg's start and not from
    // the claim.
    const auto now = std::chrono::steady_clock::now();
    running_.emplace(*running, Running{&child, file.partialPath, 0, now, now, "", job.row, job.owner, false, false, false});
    if (stopNow) {
      running_.at(*running).handBack = true;
      child.signalGroup(SIGKILL);
    }
  };
  listener.onProgress = [&](double percent) {
    const auto now = std::chrono::steady_clock::now();
    // The first report goes out at once. The minimum is tested separately because subtracting it
    // from now would overflow.
    if (lastSent != std::chrono::steady_clock::time_point::min() && now - lastSent < settings_.progressInterval) return;
    lastSent = now;
    publish(job.customer, progressFrame(job.jobId, job.quality, std::clamp(percent, 0.0, 100.0)));
  };
  listener.onSuccess = [&](const std::string&) {
    release();
    succeeded = true;
  };
  listener.onFail = [&](const std::string& error) {
    failure = error;
    release();
  };
  media::runFfmpegJob(settings_.ffmpegPath, args, file.partialPath.string(), listener);
  // A mark can land just after FFmpeg finished well, so success alone does not decide: a marked
  // job is discarded even if its output is whole.
  const bool interrupted = ended.lost || ended.cancelled || ended.handBack || !ended.stopReason.empty();

  if (ended.cancelled) {
    files_.discard(file);  // the cancel has said everything there is to say
    return;
  }
  if (ended.lost) {
    // Its lease ran out and another worker runs it now; that one reports it.
    files_.discard(file);
    log::write(log::Level::warning, "merge: job " + job.jobId + " " + job.quality + " was taken over elsewhere");
    return;
  }
  if (ended.handBack) {
    files_.discard(file);
    try {
      // Frees the row now, so another instance need not wait for the lease to run out. No state or
      // frame is sent, as the job has not ended for the customer.
      store_.releaseMerge(job.row, job.owner);
    } catch (const std::exception& error) {
      log::error(std::string("merge: cannot hand a job back (its lease will run out): ") + error.what());
    }
    return;
  }
  if (!succeeded || interrupted) {
    files_.discard(file);
    log::write(log::Level::warning, "merge: job " + job.jobId + " " + job.quality + " failed: " +
                                        (ended.stopReason.empty() ? failure : ended.stopReason));
    // The watchdog's reason comes first, since FFmpeg's own error would only show that it was
    // killed; then a refused destination, then FFmpeg's text.
    std::string reason = ended.stopReason;
    if (reason.empty() && route && route->refusedDestination()) {
      reason = say(texts::streamsRefused, "en");
    }
    if (reason.empty()) {
      reason = say(texts::streamsFailed, "en", failure);
    }
    finish(job, false, reason);
    return;
  }
  // The file gets its final name before the row and the frame mention it, so the address works as
  // soon as the customer has it.
  if (!files_.complete(file)) {
    finish(job, false, say(texts::fileNotStored, "en"));
    return;
  }
  finish(job, true, settings_.filesBase + "/" + file.name, file.name);
}

// `result` is the file's address on success and the reason on failure; `fileName` is given only on
// success. The store decides first, and the record and frame follow only if it accepts this
// owner's end.
void MergeService::finish(const Job& job, bool succeeded, const std::string& result, const std::string& fileName) {
  bool mine = false;
  try {
    mine = store_.finishMerge(job.row, job.owner, succeeded, fileName, succeeded ? "" : result, millisecondsNow());
  } catch (const std::exception& error) {
    // Unrecorded, the row's lease runs out and another worker runs it again;
    // a frame now would be the first of two.
    log::error(std::string("merge: cannot record the end of a job: ") + error.what());
  }
  if (!mine) {
    // The end was not recorded for this run, so nobody is given this address. If the removal
    // fails, the sweep takes the file after its retention time.
    if (!fileName.empty()) {
      std::error_code ignored;
      std::filesystem::remove(files_.settings().folder / fileName, ignored);
    }
    return;
  }
  if (succeeded) {
    setState(job.customer, job.jobId, job.quality, MergeState::succeeded, successResult(result));
    publish(job.customer, successFrame(job.jobId, job.quality, result));
  } else {
    setState(job.customer, job.jobId, job.quality, MergeState::failed, result);
    publish(job.customer, errorFrame(job.jobId, job.quality, result));
  }
}

std::optional<std::string> MergeService::cancelledMeanwhile(const Job& job) {
  try {
    const auto row = store_.mergeJob(job.customer, job.jobId, job.quality);
    // The look-up goes by customer, job and quality, so the id is compared to make sure the
    // failure belongs to the claimed row and not to another with the same names.
    if (row && row->id == job.row && row->state == "failed") return row->result;
  } catch (const std::exception& error) {
    // Run it: a cancel that did land still stops it at the next lease renewal.
    log::error(std::string("merge: cannot look at a claimed job again: ") + error.what());
  }
  return std::nullopt;
}

void MergeService::publish(CustomerId customer, const std::string& frame) {
  if (callbacks_.publish) callbacks_.publish(customer, frame);
}

void MergeService::setState(CustomerId customer, const std::string& jobId, const std::string& quality,
                            MergeState state, const std::string& result) {
  if (!callbacks_.jobState) return;
  // A History record that cannot be updated must not stop the merge, so the error ends here.
  try {
    callbacks_.jobState(customer, jobId, quality, state, result);
  } catch (const std::exception& error) {
    log::error(std::string("merge: cannot move the job's record: ") + error.what());
  }
}

void MergeService::sweepRegularly(std::stop_token stop) {
  // With a retention of 24 hours, rows from more than 86,400,000 ms ago are forgotten.
  everyUntilStopped(stop, settings_.sweepInterval, [this] {
    files_.sweep();
    try {
      // A finished row outlives its file by no more than a sweep.
      store_.forgetMerges(millisecondsNow() -
                          std::chrono::duration_cast<std::chrono::milliseconds>(files_.settings().retention).count());
    } catch (const std::exception& error) {
      log::error(std::string("merge: cannot forget old jobs: ") + error.what());
    }
  });
}

// leaseRenewal has to stay well below lease, or a row could be claimed elsewhere while its FFmpeg
// still runs here.
void MergeService::keepLeases(std::stop_token stop) {
  everyUntilStopped(stop, settings_.leaseRenewal, [this] {
    struct Held {
      std::uint64_t serial;
      std::int64_t row;
      std::string owner;
    };
    // Copied out so that the store is asked without the lock; a slow database then does not hold
    // up a cancel or the end of a job.
    std::vector<Held> held;
    {
      std::lock_guard lock(runningMutex_);
      for (const auto& [serial, job] : running_) {
        if (!job.lost && !job.handBack && !job.cancelled) held.push_back({serial, job.row, job.owner});
      }
    }
    for (const Held& job : held) {
      // Stays true if the store throws: only a clear answer that the row is no longer ours kills
      // the job.
      bool kept = true;
      try {
        kept = store_.renewMerge(job.row, job.owner, millisecondsNow() + settings_.lease.count());
      } catch (const std::exception& error) {
        // The lease may still be renewed before it ends; if not, the end of
        // the job finds the row taken and says nothing.
        log::error(std::string("merge: cannot renew a lease: ") + error.what());
      }
      if (kept) continue;
      std::lock_guard lock(runningMutex_);
      // The job may have ended during the store call. Serials are not reused, so a job started
      // since cannot be hit by mistake.
      const auto found = running_.find(job.serial);
      if (found == running_.end()) continue;
      found->second.lost = true;
      found->second.child->signalGroup(SIGKILL);
    }
  });
}

void MergeService::watchForStalls(std::stop_token stop) {
  // A quarter of the shorter limit, within 50 ms and 5 s: limits of 2 s and 10 min give 500 ms,
  // while 60 s and 10 min give 15 s, cut to 5 s.
  const auto period = std::clamp<std::chrono::milliseconds>(std::min(settings_.stallLimit, settings_.timeLimit) / 4, std::chrono::milliseconds(50),
                                                            std::chrono::seconds(5));
  // The limit as the customer reads it: whole minutes, or seconds under one.
  const auto allowed = [](std::chrono::milliseconds duration) {
    const bool seconds = duration < std::chrono::minutes(1);
    // Both casts round down: 90 s reads "1 minute" and 45 s "45 seconds". The floor of 1 keeps 500
    // ms from reading "0 seconds".
    const long long count = seconds ? std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(duration).count())
                                    : std::chrono::duration_cast<std::chrono::minutes>(duration).count();
    return std::to_string(count) + (seconds ? " second" : " minute") + (count == 1 ? "" : "s");
  };
  everyUntilStopped(stop, period, [&] {
    bool anyRunning = false;
    {
      std::lock_guard lock(runningMutex_);
      anyRunning = !running_.empty();
    }
    // The floor is looked at while jobs run, not only when one starts: a few
    // large files at once can fill the disk between two starts.
    const bool noRoom = anyRunning && files_.underFloor();
    {
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard lock(runningMutex_);
      for (auto& [serial, job] : running_) {
        // A job already marked keeps its first reason and is not signalled again.
        if (!job.stopReason.empty() || job.handBack || job.lost || job.cancelled) continue;
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(job.output, error);
        // A file that does not exist yet changes nothing, so a source that never delivers a byte
        // counts as stalled from the start.
        if (!error && size != job.size) {
          job.size = size;
          job.grew = now;
        }
        // The first limit that matches gives the reason. With a stall limit of 60 s and the last
        // growth at 10 s, the first look at or after 70 s stops the job.
        if (now - job.grew >= settings_.stallLimit) {
          job.stopReason = say(texts::sourceStopped, "en");
        } else if (now - job.started >= settings_.timeLimit) {
          job.stopReason = say(texts::mergeTookTooLong, "en", allowed(settings_.timeLimit));
        } else if (job.size > settings_.outputLimit) {
          // The shift turns bytes into MiB for the message: 2147483648 reads 2048.
          job.stopReason = say(texts::mergeTooLarge, "en", std::to_string(settings_.outputLimit >> 20));
        } else if (noRoom) {
          job.stopReason = say(texts::noRoomForFile, "en");
        }
        if (!job.stopReason.empty()) job.child->signalGroup(SIGKILL);
      }
    }
  });
}

void MergeService::handBackRunning() {
  std::lock_guard lock(runningMutex_);
  for (auto& [serial, job] : running_) {
    // Mark and signal share one lock, so release copies the mark and run gives the row back
    // instead of reporting a failed merge.
    job.handBack = true;
    job.child->signalGroup(SIGKILL);
  }
}

}  // namespace kelvo::service::merge
