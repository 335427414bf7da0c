#pragma once
// Before a join, its network inputs are fetched into files beside the job's
// output and FFmpeg joins them from disk: a dropped connection is asked again,
// a media file comes over several connections, an HLS playlist's or a DASH
// representation's fragments one after another, and a job started again goes
// on from what its inputs already hold.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "media/segmented_fetch.h"

namespace kelvo::media {

struct PrefetchInput {
  std::string url;   // http or https
  std::string path;  // the file it is fetched into
};

struct PrefetchSettings {
  std::string referer;  // "" for none
  long stallSeconds = 0;
  int connections = 1;  // for each media file that takes ranges
  RetryDelays retryDelays;
  std::stop_token stop = {};
  // The share of all inputs fetched, in percent, each time it grows.
  std::function<void(double percent)> progress = {};
  // The bytes fetched across the inputs, and their declared total (-1 unless every input declared one).
  std::function<void(std::int64_t done, std::int64_t total)> bytes = {};
};

enum class PrefetchEnd {
  fetched,
  leftToFfmpeg,  // some input is not one to fetch first: FFmpeg reads the sources itself
  failed,        // nothing more is fetched; what the inputs hold stays for a later start
  stopped,
};

struct PrefetchOutcome {
  PrefetchEnd end = PrefetchEnd::failed;
  std::string error;  // failed: the job's fail text; leftToFfmpeg: why, for the log
};

// "<outputPath>.tmp.<role>"
std::string inputPathOf(const std::string& outputPath, const std::string& role);

// An input's file and the records kept beside it.
std::vector<std::string> inputFilesOf(const std::string& inputPath);

// Reads what each input is, then fetches them all at once. Nothing is fetched
// (and nothing written) when any of them is left to FFmpeg.
PrefetchOutcome prefetchInputs(const std::vector<PrefetchInput>& inputs, const PrefetchSettings& settings);

}  // namespace kelvo::media
