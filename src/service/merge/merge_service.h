#pragma once
// Joins the split streams of a signed merge link on the service: a queue, a
// pool of workers each running one FFmpeg job at a time (the same argument
// list and progress reading as the desktop program's merge), and the finished
// file published under an unguessable name. Everything it has to say goes
// through the callbacks given at construction.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "process/process.h"
#include "service/envelope.h"
#include "service/merge/finished_files.h"
#include "service/parse/link_signer.h"
#include "service/parse/merge_params.h"

namespace kelvo::service::merge {

inline constexpr const char* kAccepted = "SUCCESS";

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
  // `signer` and `files` must outlive the service. Starts the workers and the sweeper.
  MergeService(MergeSettings settings, const parse::LinkSigner& signer, FinishedFiles& files,
               MergeCallbacks callbacks);
  MergeService(const MergeService&) = delete;
  MergeService& operator=(const MergeService&) = delete;
  // Takes no more jobs, and fails the waiting and the running ones.
  ~MergeService();

  // "SUCCESS" when the job is taken (or already under way, or done with its
  // file still there, in which case its success frame is sent again); else a
  // text for the user. The same customer, job id and quality run once at a time.
  std::string request(const MergeRequest& request);

 private:
  struct Job {
    CustomerId customer;
    std::string jobId;
    std::string quality;
    parse::MergeParams params;
  };
  using JobKey = std::tuple<CustomerId, std::string, std::string>;
  struct JobRecord {
    MergeState state = MergeState::queued;
    std::string fileName;  // once succeeded
  };

  void work(std::stop_token stop);
  void sweepRegularly(std::stop_token stop);
  void run(const Job& job);
  void finish(const Job& job, MergeState state, const std::string& result, const std::string& fileName = "");
  void setState(const Job& job, MergeState state, const std::string& result);
  void publish(CustomerId customer, const std::string& frame);
  void forgetVanishedFiles();
  void watchForStalls(std::stop_token stop);
  void stopRunning(const std::string& reason);

  // The FFmpeg child of a running job, while it runs, and how its file grows.
  struct Running {
    process::ChildProcess* child;
    std::filesystem::path output;
    std::uintmax_t size = 0;
    std::chrono::steady_clock::time_point grew;
    std::string stopReason;  // set when the service stopped it
  };

  MergeSettings settings_;
  const parse::LinkSigner& signer_;
  FinishedFiles& files_;
  MergeCallbacks callbacks_;

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> queue_;
  std::map<JobKey, JobRecord> jobs_;
  bool stopping_ = false;

  std::mutex runningMutex_;
  std::map<std::uint64_t, Running> running_;
  std::uint64_t lastRunning_ = 0;

  std::vector<std::jthread> workers_;
  std::jthread sweeper_;
  std::jthread watchdog_;
};

}  // namespace kelvo::service::merge
