#pragma once
// Joins the split streams of a signed merge link on the service. The queue is
// rows in the store, so every instance sharing the store shares it: a pool of
// workers claims rows under a lease it renews while FFmpeg runs (the same
// argument list and progress reading as the desktop program's merge), and
// publishes the finished file under an unguessable name in the folder all
// instances share. A row whose lease ran out (its instance died) is claimed
// again and run from the start. Only the worker that still holds a row when
// it ends may record the outcome, so each job sends one success or error
// frame. Everything it has to say goes through the callbacks given at
// construction.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"
#include "service/ids.h"
#include "service/merge/finished_files.h"
#include "service/parse/link_signer.h"
#include "service/parse/merge_params.h"
#include "service/proxy/forward_proxy.h"
#include "service/result.h"
#include "service/store/merge_queue.h"

namespace kelvo::service::merge {

enum class MergeState { queued, running, succeeded, failed };
const char* stateName(MergeState state);  // "queued", "running", "succeeded", "failed"

struct MergeRequest {
  CustomerId customer = 0;
  std::string jobId;
  std::string quality;       // the quality key; names the job's row on the page
  std::string paramsBase64;  // the merge link's `params`, query-decoded
};

struct MergeSettings {
  std::string ffmpegPath;   // the service's FFmpeg
  std::string filesBase;    // finished files are at "<filesBase>/<name>", e.g. "https://host/files"
  std::size_t workers = 0;  // jobs at once; 0 means the number of cores
  std::size_t queueLimit = 1000;  // waiting jobs beyond this are refused
  std::string threads = "3";
  std::string vcodec = "copy";
  std::string acodec = "copy";
  std::chrono::milliseconds progressInterval{250};  // at most one progress frame per interval
  std::chrono::seconds sweepInterval{std::chrono::minutes(10)};
  // A job whose file has not grown for this long has a source that stopped
  // sending; it is stopped so it does not hold a worker for ever.
  std::chrono::milliseconds stallLimit{std::chrono::minutes(2)};
  // A claimed job is its worker's for `lease`, renewed every `leaseRenewal`
  // while it runs; a job whose lease ran out goes to the next worker asking.
  std::chrono::milliseconds lease{std::chrono::seconds(30)};
  std::chrono::milliseconds leaseRenewal{std::chrono::seconds(10)};
  // Idle workers look for jobs queued by other instances this often; a job
  // queued here wakes one at once.
  std::chrono::milliseconds pollInterval{std::chrono::seconds(1)};
  // A job running longer than this (a live or endless stream), or whose file
  // grows past `outputLimit` bytes, is stopped; so are all running jobs when
  // the free space falls under the floor while they run.
  std::chrono::milliseconds timeLimit{std::chrono::hours(2)};
  std::uint64_t outputLimit = std::uint64_t{8} << 30;
  // Jobs one customer may have queued or running at once, on every instance
  // (0: no limit; the service sets its own).
  std::size_t perCustomer = 0;
  // The way FFmpeg reaches the network, one route per run; unset, it connects
  // directly (only for tests of the merge alone).
  proxy::RouteOpener openRoute;
  // A job claimed this many times without ending (each time its worker's
  // instance died under it) is given up rather than tried for ever.
  int maxAttempts = 3;
};

struct MergeCallbacks {
  // A frame for the customer's notification connections. Must not block.
  std::function<void(CustomerId, const std::string& frameJson)> publish;
  // The job's record moves: queued, running, then succeeded (`result`: the
  // success frame's result text) or failed (`result`: the reason).
  std::function<void(CustomerId, const std::string& jobId, const std::string& quality, MergeState,
                     const std::string& result)>
      jobState;
};

class MergeService {
 public:
  // `signer`, `files` and `store` must outlive the service. Starts the
  // workers, the sweeper, the stall watchdog and the lease keeper.
  MergeService(MergeSettings settings, const parse::LinkSigner& signer, FinishedFiles& files, store::MergeQueue& store,
               MergeCallbacks callbacks);
  MergeService(const MergeService&) = delete;
  MergeService& operator=(const MergeService&) = delete;
  // Takes no more jobs and hands the running ones back to the queue, where
  // another instance (or this one's next start) runs them from the start.
  // Waiting jobs stay queued; nothing is sent for them.
  ~MergeService();

  // Takes the job, or finds it already under way, or done with its file
  // still there (then its success frame is sent again); else refuses it. The
  // same customer, job id and quality run once at a time. `now`: the
  // service's time in seconds, which the link's expiry is checked against;
  // without it, the system's.
  Result<void> request(const MergeRequest& request, std::optional<std::int64_t> now = std::nullopt);

  // Ends the customer's queued or running job at once, on whichever instance
  // runs it: its FFmpeg's process group is killed, its partial file removed,
  // and the job ends with one error frame carrying `reason`. False when the
  // customer has no such job under way (none, another's, or already ended).
  bool cancel(CustomerId customer, const std::string& jobId, const std::string& quality, const std::string& reason);

 private:
  // A claimed row: the job and the claim that lets this worker end it.
  struct Job {
    CustomerId customer = 0;
    std::string jobId;
    std::string quality;
    std::int64_t row = 0;
    std::string owner;
  };

  void work(std::stop_token stop);
  void sweepRegularly(std::stop_token stop);
  void keepLeases(std::stop_token stop);
  void run(const store::MergeJob& row, const std::string& owner);
  void finish(const Job& job, bool succeeded, const std::string& result, const std::string& fileName = "");
  // The reason of a cancel that ended the claimed job before it started: a
  // cancel arriving then finds no FFmpeg to stop, records the end itself,
  // and must not be followed by the job running anyway.
  std::optional<std::string> cancelledMeanwhile(const Job& job);
  void setState(CustomerId customer, const std::string& jobId, const std::string& quality, MergeState state,
                const std::string& result);
  void publish(CustomerId customer, const std::string& frame);
  void watchForStalls(std::stop_token stop);
  void handBackRunning();
  std::string newOwner();

  // The FFmpeg child of a running job, while it runs, and how its file grows.
  struct Running {
    process::ChildProcess* child;
    std::filesystem::path output;
    std::uintmax_t size = 0;
    std::chrono::steady_clock::time_point grew;
    std::chrono::steady_clock::time_point started;
    std::string stopReason;  // set when the stall watchdog stopped it
    std::int64_t row = 0;
    std::string owner;
    bool handBack = false;  // stopped because this service stops
    bool lost = false;      // another worker holds the row now
    bool cancelled = false; // its customer cancelled it; the end was sent already
  };

  MergeSettings settings_;
  const parse::LinkSigner& signer_;
  FinishedFiles& files_;
  store::MergeQueue& store_;
  MergeCallbacks callbacks_;
  const std::string instance_;  // names this service's claims in the store

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::size_t wakeups_ = 0;  // jobs queued here that no worker has looked for yet
  bool stopping_ = false;
  std::uint64_t claims_ = 0;

  std::mutex runningMutex_;
  std::map<std::uint64_t, Running> running_;
  std::uint64_t lastRunning_ = 0;

  std::vector<std::jthread> workers_;
  std::jthread sweeper_;
  std::jthread watchdog_;
  std::jthread leaseKeeper_;
};

}  // namespace kelvo::service::merge
