#include "media/input_prefetch.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_progress.h"
#include "media/fragment_fetch.h"
#include "media/input_kind.h"
#include "media/resumable_partial.h"
#include "net/http_client.h"

namespace kelvo::media {
namespace {

// The share of each input fetched, put together into one percentage that only grows.
class JointProgress {
 public:
  JointProgress(std::size_t inputs, const PrefetchSettings& settings) : shares_(inputs), settings_(settings) {}

  void update(std::size_t input, double fraction, std::int64_t done, std::int64_t total) {
    const std::lock_guard lock(mutex_);
    shares_[input] = {fraction, done, total, true};
    // Until each input has said what it holds and how long it is, any total would be a part one.
    for (const Share& share : shares_) {
      if (!share.reported) return;
    }
    std::int64_t doneSum = 0;
    std::int64_t totalSum = 0;
    double fractionSum = 0;
    bool totalsKnown = true;
    for (const Share& share : shares_) {
      doneSum += share.done;
      fractionSum += share.fraction;
      if (share.total > 0) {
        totalSum += share.total;
      } else {
        totalsKnown = false;
      }
    }
    // By bytes when every length is known (a video outweighs its audio), else each input alike.
    const double percent = 100 * (totalsKnown ? static_cast<double>(doneSum) / static_cast<double>(totalSum)
                                              : fractionSum / static_cast<double>(shares_.size()));
    if (settings_.bytes) settings_.bytes(doneSum, totalsKnown ? totalSum : -1);
    if (percent <= last_) return;
    last_ = percent;
    if (settings_.progress) settings_.progress(percent);
  }

 private:
  struct Share {
    double fraction = 0;
    std::int64_t done = 0;
    std::int64_t total = -1;
    bool reported = false;
  };
  std::mutex mutex_;
  std::vector<Share> shares_;
  const PrefetchSettings& settings_;
  double last_ = -1;
};

struct PlannedInput {
  const PrefetchInput* input;
  InputKind kind;
  FragmentList playlist;
};

std::vector<std::string> requestHeaders(const std::string& referer) {
  std::vector<std::string> headers{std::string("User-Agent: ") + kBrowserUserAgent};
  if (!referer.empty()) headers.push_back("Referer: " + referer);
  return headers;
}

std::string failureText(const FetchOutcome& outcome) {
  if (outcome.end == FetchEnd::refused) return "the source refused an input (" + outcome.error + ")";
  if (outcome.end == FetchEnd::changed || outcome.writeFailed) return outcome.error;
  return troubleText(outcome.timedOut ? InputTrouble::silent : InputTrouble::cutOff);
}

// work(0) .. work(count - 1) side by side, the first on this thread; returns
// once every one has ended.
template <class Work>
void sideBySide(std::size_t count, const Work& work) {
  std::vector<std::jthread> others;
  for (std::size_t i = 1; i < count; ++i) others.emplace_back(work, i);
  if (count > 0) work(0);
}

bool folderWritable(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

FetchOutcome fetchInput(const PlannedInput& planned, std::size_t index, JointProgress& joint,
                        const PrefetchSettings& settings, const std::vector<std::string>& headers,
                        std::stop_token stop) {
  if (planned.kind == InputKind::fragments) {
    FragmentSettings fragments{planned.input->url, settings.stallSeconds, settings.retryDelays, stop, headers};
    fragments.connections = settings.connections;
    fragments.progress = [&joint, index](double share, std::int64_t bytes) { joint.update(index, share, bytes, -1); };
    return fetchFragments(planned.input->path, planned.playlist, fragments);
  }
  FetchSettings fetch{planned.input->url, settings.stallSeconds, settings.connections, settings.retryDelays, stop, {},
                      headers};
  fetch.bytes = [&joint, index](std::int64_t received, std::int64_t length) {
    joint.update(index, length > 0 ? static_cast<double>(received) / static_cast<double>(length) : 0, received,
                 length);
  };
  return fetchIntoPartial(planned.input->path, fetch, {});
}

}  // namespace

std::string inputPathOf(const std::string& outputPath, const std::string& role) { return outputPath + ".tmp." + role; }

std::vector<std::string> inputFilesOf(const std::string& inputPath) {
  return {inputPath, recordPathOf(inputPath), fragmentRecordPathOf(inputPath), fragmentsAheadPathOf(inputPath)};
}

PrefetchOutcome prefetchInputs(const std::vector<PrefetchInput>& inputs, const PrefetchSettings& settings) {
  const std::vector<std::string> headers = requestHeaders(settings.referer);
  for (const PrefetchInput& input : inputs) {
    if (!folderWritable(input.path)) return {PrefetchEnd::leftToFfmpeg, "nowhere to write " + input.path};
  }
  // Every input's first bytes asked for at once: each costs a connection's
  // set-up and a round trip, which one after another would add up.
  std::vector<std::optional<InputReading>> readings(inputs.size());
  sideBySide(inputs.size(), [&](std::size_t i) {
    // A file already begun by ranges says what it is: no need to ask again.
    if (resumableRecord(inputs[i].path, inputs[i].url)) return;
    readings[i] = readInputKind(inputs[i].url, {settings.stallSeconds, headers, settings.stop});
  });
  std::vector<PlannedInput> planned;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const PrefetchInput& input = inputs[i];
    if (!readings[i]) {
      planned.push_back({&input, InputKind::mediaFile, {}});
      continue;
    }
    InputReading& reading = *readings[i];
    switch (reading.kind) {
      case InputKind::mediaFile:
      case InputKind::fragments:
        planned.push_back({&input, reading.kind, std::move(reading.playlist)});
        break;
      case InputKind::leftToFfmpeg:
        return {PrefetchEnd::leftToFfmpeg, input.url + ": " + reading.reason};
      case InputKind::refused:
        return {PrefetchEnd::failed, "refused: " + reading.reason};
      case InputKind::silent:
        return {PrefetchEnd::failed, troubleText(InputTrouble::silent)};
      case InputKind::stopped:
        return {PrefetchEnd::stopped, net::kStopped};
    }
  }

  // One input that fails ends the others: the job fails as soon as it can.
  std::stop_source abort;
  const std::stop_callback relay(settings.stop, [&abort] { abort.request_stop(); });
  JointProgress joint(planned.size(), settings);
  std::vector<FetchOutcome> outcomes(planned.size());
  sideBySide(planned.size(), [&](std::size_t i) {
    outcomes[i] = fetchInput(planned[i], i, joint, settings, headers, abort.get_token());
    if (outcomes[i].end != FetchEnd::complete) abort.request_stop();
  });  // every fetch has ended here
  if (settings.stop.stop_requested()) return {PrefetchEnd::stopped, net::kStopped};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    // An input stopped because another failed says nothing of its own.
    if (outcomes[i].end == FetchEnd::complete || outcomes[i].end == FetchEnd::stopped) continue;
    log::error("Error fetching " + planned[i].input->url + ": " + outcomes[i].error);
    return {PrefetchEnd::failed, failureText(outcomes[i])};
  }
  return {PrefetchEnd::fetched, ""};
}

}  // namespace kelvo::media
