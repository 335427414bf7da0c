#pragma once
// Follows FFmpeg's output while a job runs: the standard-error reader learns the
// input's duration, the standard-output reader turns each "out_time=" progress
// line into a percentage of it.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/fd.h"

namespace kelvo::media {

// Hours, minutes and seconds of "HH:MM:SS.xx" in seconds; a part that is no
// number counts as 0.
double parseDuration(std::string_view text);

// The first "Duration: HH:MM:SS.xx" / "out_time=HH:MM:SS.xx" in a line (the
// character between seconds and hundredths may be any), as its time text.
std::optional<std::string> findDuration(std::string_view line);
std::optional<std::string> findOutTime(std::string_view line);

// Reads a pipe to its end, line by line (a line ends with its line feed; text
// after the last line feed is not looked at). `prefix` goes before each line in
// the debug log, `readError` before a read error in the error log.
class ProgressReader {
 public:
  using LineHandler = std::function<void(std::string_view line)>;
  ProgressReader(util::UniqueFd pipe, std::string prefix, std::string readError, LineHandler onLine);
  void run();

 private:
  util::UniqueFd pipe_;
  std::string prefix_;
  std::string readError_;
  LineHandler onLine_;
};

// The two readers of one job, sharing the job's duration.
class JobProgress {
 public:
  explicit JobProgress(std::function<void(double percent)> emit) : emit_(std::move(emit)) {}
  void onStderrLine(std::string_view line);
  void onStdoutLine(std::string_view line);

 private:
  std::atomic<double> duration_{0.0};
  std::function<void(double)> emit_;
};

}  // namespace kelvo::media
