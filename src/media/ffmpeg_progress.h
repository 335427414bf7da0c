#pragma once
// Follows FFmpeg's output while a job runs: the standard-error reader learns the
// input's duration, the standard-output reader turns each "out_time=" progress
// line into a percentage of it, and each "total_size=" line into the bytes
// written so far.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// True when an output of `written` seconds is clearly shorter than inputs
// declaring `declared` seconds: short by more than a tenth and more than a
// second, so rounding in a playlist or a stream ending a frame early is no fault.
bool clearlyShort(double written, double declared);

// The two readers of one job, sharing the job's duration. The standard-error
// reader also notes an input that ended early or stopped answering.
//
// FFmpeg carries on after a read error on an input as if the input had ended,
// and exits with status 0 having written a short file; what it says on the
// way is the evidence. An input ended early when:
//   - its HTTP reader said "Stream ends prematurely" and did not then try to
//     reconnect (a reconnect that picks up where it left off is no fault);
//   - FFmpeg reported a read error on one of `inputs` ("<input>: <error>")
//     once reading had begun, other than a corrupt packet, which it passes on
//     and which real streams have;
//   - a segment of a playlist could not be opened ("Failed to open segment");
//   - a connection was reset.
class JobProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit JobProgress(std::function<void(double percent)> emit, std::vector<std::string> inputs = {},
                       std::function<void(std::int64_t written)> emitBytes = {})
      : advanced_(Clock::now().time_since_epoch().count()),
        emit_(std::move(emit)),
        emitBytes_(std::move(emitBytes)),
        inputs_(std::move(inputs)) {}
  void onStderrLine(std::string_view line);
  void onStdoutLine(std::string_view line);
  // True once the lines read so far show an input that ended early (above),
  // or the job was stopped for silence.
  bool inputEndedEarly() const;
  // What went wrong with an input, for the fail text: also a time-out FFmpeg
  // recovered from, which is why a run that failed for another reason may have.
  InputTrouble trouble() const;
  // The longest duration an input declared, and how far the output got (seconds).
  double declaredSeconds() const { return declared_.load(); }
  double writtenSeconds() const { return written_.load(); }
  // When the output last moved on (or the job started).
  Clock::time_point lastAdvance() const { return Clock::time_point(Clock::duration(advanced_.load())); }
  // Noted by whoever stops a job whose output stopped moving.
  void noteSilent() { stopped_.store(true); }

 private:
  std::atomic<double> duration_{0.0};
  std::atomic<double> declared_{0.0};
  std::atomic<double> written_{0.0};
  std::atomic<Clock::rep> advanced_;
  std::atomic<bool> stopped_{false};
  std::function<void(double)> emit_;
  std::function<void(std::int64_t)> emitBytes_;
  std::vector<std::string> inputs_;

  mutable std::mutex mutex_;
  bool cutOff_ = false;
  bool timedOut_ = false;
  bool inputFailed_ = false;
  bool reading_ = false;  // every input opened, the streams mapped
  // HTTP readers (by the "[http @ 0x…]" tag of their lines) whose last word was
  // a premature end; a reconnect attempt takes a reader off.
  std::map<std::string, bool, std::less<>> endedEarly_;
};

}  // namespace kelvo::media
