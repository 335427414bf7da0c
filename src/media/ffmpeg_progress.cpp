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

void JobProgress::onStderrLine(std::string_view line) {
  if (const auto time = findDuration(line)) duration_.store(parseDuration(*time));
  // FFmpeg's HTTP reader: "Stream ends prematurely at 37060, should be 111181".
  if (line.find("Stream ends prematurely") != std::string_view::npos) {
    trouble_.store(InputTrouble::cutOff);
  } else if (line.find("timed out") != std::string_view::npos && trouble_.load() == InputTrouble::none) {
    trouble_.store(InputTrouble::silent);
  }
}

void JobProgress::onStdoutLine(std::string_view line) {
  const auto time = findOutTime(line);
  if (!time) return;
  const double total = duration_.load();
  if (total > 0) emit_(parseDuration(*time) / total * 100);
}

}  // namespace kelvo::media
