/*
 * Runs yt-dlp and FFmpeg as child processes and turns what they print into a text or into
 * MediaFacts. The probe hands back yt-dlp's output whole. The FFmpeg side starts its command in
 * the constructor of MediaFactsRead and collects and parses the output only when the facts are
 * asked for. Both drop the inherited proxy variables when a proxy is given.
 */
#include "media/probe.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include "log/log.h"
#include "media/ffmpeg_args.h"
#include "media/ffmpeg_progress.h"
#include "media/tool_output.h"
#include "process/process.h"
#include "util/text.h"

namespace kelvo::media {
namespace {

// Ours, without the variables that name proxies or hosts to reach without one:
// the given proxy is the only way out.
std::vector<std::string> environmentWithoutProxies() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const std::string name(item.substr(0, item.find('=')));
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Matching the lowered name covers both spellings, such as HTTPS_PROXY and https_proxy, and
    // also takes out NO_PROXY, which could let some hosts bypass the given proxy.
    if (lower.ends_with("_proxy")) continue;
    out.emplace_back(item);
  }
  return out;
}

}  // namespace

std::vector<std::string> probeArguments(const std::string& link, const std::vector<std::string>& options) {
  std::vector<std::string> arguments{"-j", "--default-search", "ytsearch", "--socket-timeout", "30"};
  // The options follow the defaults, so a caller's --socket-timeout wins over the 30 here, as
  // yt-dlp keeps the last value given. They must stay before the "--", after which nothing is read
  // as an option.
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back("--");
  arguments.push_back(link);
  return arguments;
}

namespace {

// A run of decimal digits and nothing else, as a number.
std::optional<int> digitsNumber(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it cannot use and accepts a leading minus, so
  // both are ruled out here: "720p" and "-5" give nothing, as does a number too large for an int.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || text.front() == '-') return std::nullopt;
  return value;
}

// "…, 1280x720 [SAR 1:1 DAR 16:9], …" or "…, 1280x720, …" in a "Video:" line: 720.
int pictureHeight(std::string_view line) {
  const auto video = line.find("Video:");
  if (video == std::string_view::npos) return 0;
  // The search starts at the first comma after "Video:", so a codec tag such as 0x31637661 ahead
  // of it is not looked at. Each field is cut at its first blank or comma: "1280x720 [SAR 1:1"
  // becomes "1280x720", while "yuv420p" has no x and is passed over.
  for (std::size_t at = line.find(", ", video); at != std::string_view::npos; at = line.find(", ", at + 1)) {
    std::string_view field = line.substr(at + 2);
    field = field.substr(0, field.find_first_of(" ,"));
    const auto x = field.find('x');
    if (x == std::string_view::npos || x == 0 || x + 1 >= field.size()) continue;
    const auto width = digitsNumber(field.substr(0, x));
    const auto height = digitsNumber(field.substr(x + 1));
    if (width && height && *width > 0 && *height > 0 && *height < 100000) return static_cast<int>(*height);
  }
  return 0;
}

// "  Stream #0:3[0x101](eng): Video: …": 3, and whether it is video or audio;
// nothing for another input's stream or another kind.
std::optional<StreamFacts> firstInputStream(std::string_view line) {
  constexpr std::string_view mark = "Stream #0:";
  const auto at = line.find(mark);
  // Only blanks may stand before the mark, so a line that merely quotes it in other text is not
  // taken for a stream.
  if (at == std::string_view::npos || util::trimmed(line.substr(0, at)).size() != 0) return std::nullopt;
  std::string_view rest = line.substr(at + mark.size());
  const auto digits = rest.find_first_not_of("0123456789");
  const auto index = digitsNumber(rest.substr(0, digits));
  if (!index) return std::nullopt;
  rest = rest.substr(digits == std::string_view::npos ? rest.size() : digits);
  const auto kind = rest.find(": ");
  if (kind == std::string_view::npos) return std::nullopt;
  StreamFacts stream;
  stream.index = *index;
  if (rest.substr(kind + 2).starts_with("Video:")) {
    stream.video = true;
    stream.height = pictureHeight(line);
  } else if (!rest.substr(kind + 2).starts_with("Audio:")) {
    return std::nullopt;
  }
  return stream;
}

// "      variant_bitrate : 137232" under a stream's "Metadata:": its name and value.
std::optional<std::pair<std::string_view, std::string_view>> metadataEntry(std::string_view line) {
  const auto colon = line.find(" : ");
  // Six blanks of indent are required, and the first " : " splits, so a value may hold another
  // one.
  if (colon == std::string_view::npos || !line.starts_with("      ")) return std::nullopt;
  return std::pair{util::trimmed(line.substr(0, colon)), util::trimmed(line.substr(colon + 3))};
}

}  // namespace

std::string probeVideo(const std::string& ytdlp, const std::string& link, std::chrono::milliseconds timeLimit,
                       const ProbeExtras& extras) {
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  bool succeeded = false;
  process::Command command{ytdlp, probeArguments(link, extras.options), std::nullopt, process::OutputMode::merged};
  if (!extras.proxy.empty()) {
    // Put at the very front because after the "--" from probeArguments it would be read as a link.
    command.args.insert(command.args.begin(), {"--proxy", extras.proxy});
    command.environment = environmentWithoutProxies();
  }
  const auto output = ToolRun(command, extras.outputLimit).finish(deadline, succeeded, extras.stop);
  if (!output) return kProbeTimedOut;
  return succeeded ? *output : std::string();
}

MediaFacts mediaFactsFrom(std::string_view ffmpegOutput) {
  MediaFacts facts;
  // The stream whose metadata lines follow, while they do.
  StreamFacts* current = nullptr;
  while (!ffmpegOutput.empty()) {
    const auto end = ffmpegOutput.find('\n');
    const std::string_view line = ffmpegOutput.substr(0, end);
    ffmpegOutput = end == std::string_view::npos ? std::string_view() : ffmpegOutput.substr(end + 1);
    if (facts.duration <= 0) {
      if (const auto time = findDuration(line)) facts.duration = parseDuration(*time);
    }
    // Taken from any line with a "Video:" part, also one that firstInputStream rejects, so this
    // can exceed the heights in the streams.
    facts.height = std::max(facts.height, pictureHeight(line));
    if (auto stream = firstInputStream(line)) {
      facts.streams.push_back(std::move(*stream));
      // A later push_back may move the elements, but the pointer is set anew right after each one,
      // so it never dangles.
      current = &facts.streams.back();
      continue;
    }
    // A stream of another kind ends the metadata block, otherwise its id would overwrite that of
    // the stream before. So does a line indented by less than four blanks.
    if (line.find("Stream #") != std::string_view::npos || !line.starts_with("    ")) {
      current = nullptr;
      continue;
    }
    const auto entry = metadataEntry(line);
    if (!current || !entry) continue;
    if (entry->first == "id") current->id = std::string(entry->second);
    if (entry->first == "variant_bitrate") {
      long long bitrate = 0;
      const auto [last, error] = std::from_chars(entry->second.data(), entry->second.data() + entry->second.size(), bitrate);
      // The whole value must be a positive number; otherwise the bitrate keeps its 0, meaning not
      // given.
      if (error == std::errc() && last == entry->second.data() + entry->second.size() && bitrate > 0) current->bitrate = bitrate;
    }
  }
  return facts;
}

namespace {

process::Command mediaFactsCommand(const std::string& ffmpeg, const std::string& url, const std::string& referer,
                                   const std::string& proxy) {
  process::Command command{ffmpeg, mediaFactsArguments(url, referer, proxy), std::nullopt, process::OutputMode::merged};
  if (!proxy.empty()) command.environment = environmentWithoutProxies();
  return command;
}

}  // namespace

MediaFactsRead::MediaFactsRead(const std::string& ffmpeg, const std::string& url, const std::string& referer,
                               const std::string& proxy)
    : url_(url), referer_(referer) {
  if (ffmpeg.empty() || breaksLines(url) || breaksLines(referer)) return;
  run_.emplace(mediaFactsCommand(ffmpeg, url, referer, proxy));
}

MediaFacts MediaFactsRead::facts(std::chrono::steady_clock::time_point deadline) {
  if (!run_) return {};
  bool succeeded = false;  // FFmpeg ends with an error when it is given no output: expected here
  const auto output = run_->finish(deadline, succeeded);
  // A second call finds run_ empty and returns all zeros.
  run_.reset();
  if (!output) {
    log::write(log::Level::warning, "probe: FFmpeg took too long to read the stream's head");
    return {};
  }
  return mediaFactsFrom(*output);
}

MediaFacts readMediaFacts(const std::string& ffmpeg, const std::string& url, const std::string& referer,
                          std::chrono::steady_clock::time_point deadline, const std::string& proxy) {
  return MediaFactsRead(ffmpeg, url, referer, proxy).facts(deadline);
}

}  // namespace kelvo::media
