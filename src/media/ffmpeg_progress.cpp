#include "media/ffmpeg_progress.h"

#include "util/number_text.h"

namespace kelvo::media {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "dd:dd:dd?dd" at the start of `text`.
bool isTimeText(std::string_view text) {
  if (text.size() < 11) return false;
  static constexpr const char* kShape = "dd:dd:dd?dd";
  for (int i = 0; i < 11; ++i) {
    const char want = kShape[i];
    if (want == 'd' && !isDigit(text[i])) return false;
    if (want == ':' && text[i] != ':') return false;
  }
  return true;
}

std::optional<std::string> findTimeAfter(std::string_view line, std::string_view label) {
  for (std::size_t at = line.find(label); at != std::string_view::npos; at = line.find(label, at + 1)) {
    const std::string_view rest = line.substr(at + label.size());
    if (isTimeText(rest)) return std::string(rest.substr(0, 11));
  }
  return std::nullopt;
}

double numberOrZero(std::string_view part) { return util::parseDecimal(part).value_or(0); }

}  // namespace

double parseDuration(std::string_view text) {
  double parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const std::size_t colon = text.find(':');
    parts[i] = numberOrZero(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

std::optional<std::string> findDuration(std::string_view line) { return findTimeAfter(line, "Duration: "); }
std::optional<std::string> findOutTime(std::string_view line) { return findTimeAfter(line, "out_time="); }

std::string troubleText(InputTrouble trouble) {
  switch (trouble) {
    case InputTrouble::cutOff: return "the source ended before the whole stream had arrived";
    case InputTrouble::silent: return "the source stopped sending";
    case InputTrouble::none: break;
  }
  return "";
}

bool clearlyShort(double written, double declared) {
  const double missing = declared - written;
  return declared > 0 && missing > 1.0 && missing > declared / 10;
}

namespace {

bool holds(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

// "[http @ 0x5580ce19da80]" of a line FFmpeg's HTTP reader wrote, or "".
std::string_view httpReaderTag(std::string_view line) {
  if (!line.starts_with("[http @ ") && !line.starts_with("[https @ ")) return "";
  const std::size_t end = line.find(']');
  return end == std::string_view::npos ? "" : line.substr(0, end + 1);
}

}  // namespace

void JobProgress::onStderrLine(std::string_view line) {
  if (const auto time = findDuration(line)) {
    const double seconds = parseDuration(*time);
    duration_.store(seconds);
    if (seconds > declared_.load()) declared_.store(seconds);
  }
  std::lock_guard lock(mutex_);
  if (holds(line, "timed out")) timedOut_ = true;
  if (const std::string_view reader = httpReaderTag(line); !reader.empty()) {
    // "Stream ends prematurely at 37060, should be 111181", then perhaps
    // "Will reconnect at 37060 in 1 second(s), error=…" and a fresh request.
    if (holds(line, "Stream ends prematurely")) {
      endedEarly_[std::string(reader)] = true;
    } else if (holds(line, "Will reconnect at")) {
      endedEarly_[std::string(reader)] = false;
      return;  // names the error it recovers from; no fault yet
    }
  }
  // An HLS playlist lists its segments, so one that cannot be opened is a
  // piece missing. (FFmpeg's DASH reader asks for a segment past the end of a
  // template as a matter of course, so its "Failed to open fragment" is no evidence.)
  if (holds(line, "Connection reset") || holds(line, "Failed to open segment")) cutOff_ = true;
  // FFmpeg 5 names the input ("<input>: Input/output error"); later versions
  // say "Error during demuxing: …" from the input's own tag. Before "Stream
  // mapping:" such a line is an input that could not be opened at all, which
  // fails the run by itself and is no early end.
  if (line.starts_with("Stream mapping:")) reading_ = true;
  if (!reading_) return;
  if (holds(line, "Error during demuxing")) inputFailed_ = true;
  for (const auto& input : inputs_) {
    if (line.size() > input.size() + 2 && line.starts_with(input) && line.substr(input.size(), 2) == ": " &&
        !holds(line, "corrupt input packet")) {
      inputFailed_ = true;
    }
  }
}

bool JobProgress::inputEndedEarly() const {
  std::lock_guard lock(mutex_);
  if (cutOff_ || inputFailed_ || stopped_.load()) return true;
  for (const auto& [reader, early] : endedEarly_) {
    if (early) return true;
  }
  return false;
}

InputTrouble JobProgress::trouble() const {
  std::lock_guard lock(mutex_);
  bool cut = cutOff_;
  for (const auto& [reader, early] : endedEarly_) cut = cut || early;
  if (cut || (inputFailed_ && !timedOut_)) return InputTrouble::cutOff;
  if (timedOut_ || stopped_.load()) return InputTrouble::silent;
  return InputTrouble::none;
}

void JobProgress::onStdoutLine(std::string_view line) {
  if (emitBytes_ && line.starts_with("total_size=")) {
    // "N/A" until the output's first bytes; any other text is no size either.
    std::string_view digits = line.substr(std::string_view("total_size=").size());
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.remove_suffix(1);
    if (const auto written = util::parseCount(digits); written && *written > 0) emitBytes_(*written);
    return;
  }
  const auto time = findOutTime(line);
  if (!time) return;
  const double seconds = parseDuration(*time);
  if (seconds > written_.load()) {
    written_.store(seconds);
    advanced_.store(Clock::now().time_since_epoch().count());
  }
  const double total = duration_.load();
  if (total > 0) emit_(seconds / total * 100);
}

}  // namespace kelvo::media
