#pragma once
// Follows FFmpeg's output while a job runs: the standard-error reader learns the
// input's duration, the standard-output reader turns each "out_time=" progress
// line into a percentage of it.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::media {

// Hours, minutes and seconds of "HH:MM:SS.xx" in seconds; a part that is no
// number counts as 0.
double parseDuration(std::string_view text);

// The first "Duration: HH:MM:SS.xx" / "out_time=HH:MM:SS.xx" in a line (the
// character between seconds and hundredths may be any), as its time text.
std::optional<std::string> findDuration(std::string_view line);
std::optional<std::string> findOutTime(std::string_view line);

// What FFmpeg's standard error said about a network input that went wrong.
enum class InputTrouble { none, cutOff, silent };

// The words a failed job adds to its exit status for the trouble seen ("" for none).
std::string troubleText(InputTrouble trouble);

// The two readers of one job, sharing the job's duration. The standard-error
// reader also notes an input that ended early or stopped answering, so that
// the job's fail text can say so.
class JobProgress {
 public:
  explicit JobProgress(std::function<void(double percent)> emit) : emit_(std::move(emit)) {}
  void onStderrLine(std::string_view line);
  void onStdoutLine(std::string_view line);
  InputTrouble trouble() const { return trouble_.load(); }

 private:
  std::atomic<double> duration_{0.0};
  std::atomic<InputTrouble> trouble_{InputTrouble::none};
  std::function<void(double)> emit_;
};

}  // namespace kelvo::media
