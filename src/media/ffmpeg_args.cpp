/*
 * Builds FFmpeg's argument lists, where order carries meaning: options placed before an "-i" apply
 * to that input, and those after the last input apply to the output. The network lists share one
 * helper that writes a whole input block, and both joins share another that turns a stream choice
 * into "-map" options. Small helpers check stream choices, parse indexes and form output paths.
 */
#include "media/ffmpeg_args.h"

#include <charconv>

namespace kelvo::media {
namespace {

// Called once per input, because FFmpeg does not carry these options over from one "-i" to the
// next.
void appendInput(std::vector<std::string>& args, const std::string& url, const std::string& referer,
                 const ComposeSettings& settings) {
  // Through a proxy, https is reached by a CONNECT tunnel: FFmpeg's "httpproxy" protocol.
  const std::string protocols =
      settings.httpProxy.empty() ? std::string(kNetworkProtocols) : std::string(kNetworkProtocols) + ",httpproxy";
  // FFmpeg takes this time-out in microseconds, so 30 seconds is written as 30000000.
  args.insert(args.end(), {"-protocol_whitelist", protocols, "-rw_timeout",
                           std::to_string(settings.readTimeoutSeconds * 1'000'000), "-reconnect", "1",
                           "-reconnect_delay_max", "5", "-user_agent", kBrowserUserAgent});
  if (!referer.empty()) args.insert(args.end(), {"-headers", "Referer: " + referer});
  if (!settings.httpProxy.empty()) args.insert(args.end(), {"-http_proxy", settings.httpProxy});
  args.insert(args.end(), {"-threads", settings.threads, "-i", url});
}

void appendStreamMaps(std::vector<std::string>& args, bool audioInput, const StreamChoice& streams) {
  // With no "-map" at all FFmpeg selects streams itself. An audio choice alone would be dropped
  // here, which is why validChoice refuses it.
  if (!streams.video) return;
  // Built from numbers only: nothing from outside reaches FFmpeg's map syntax as text.
  args.insert(args.end(), {"-map", "0:" + std::to_string(*streams.video)});
  // FFmpeg numbers inputs in the order of their "-i", so the audio input has to be appended
  // second.
  const std::string audioFile = audioInput ? "1:" : "0:";
  if (streams.audio) {
    args.insert(args.end(), {"-map", audioFile + std::to_string(*streams.audio)});
  } else if (audioInput) {
    // One "-map" switches off automatic selection, so the audio must be mapped too. The question
    // mark lets the run go on when that input has no audio stream.
    args.insert(args.end(), {"-map", "1:a:0?"});
  }
}

bool validIndex(const std::optional<int>& index) { return !index || (*index >= 0 && *index <= kMostStreamIndex); }

}  // namespace

bool validChoice(const StreamChoice& streams) {
  // Video 3 alone passes, audio 3 alone does not, and no choice at all passes.
  return validIndex(streams.video) && validIndex(streams.audio) && (streams.video || !streams.audio);
}

bool readStreamIndex(const std::string& text, std::optional<int>& index) {
  if (text.empty()) {
    index.reset();
    return true;
  }
  // Four digits reach at most 9999, which is kMostStreamIndex, so the conversion below cannot
  // overflow and its result needs no check; the two limits must change together. Signs and blanks
  // are refused, "0012" reads as 12, and "00012" is refused for its length.
  if (text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  index = value;
  return true;
}

std::string composeOutputPath(const std::string& dir, const std::string& jobId, const std::string& key) {
  return dir + "/" + jobId + "_" + key + ".mp4";
}

std::string convertOutputPath(const std::string& dir, const std::string& jobId) {
  return dir + "/" + jobId + "_convert.mp4";
}

std::vector<std::string> composeArguments(const std::string& videoUrl, const std::string& audioUrl,
                                          const std::string& referer, const ComposeSettings& settings,
                                          const std::string& outputPath, const StreamChoice& streams) {
  std::vector<std::string> args;
  appendInput(args, videoUrl, referer, settings);
  if (!audioUrl.empty()) appendInput(args, audioUrl, referer, settings);
  // Takes the same condition that added the second input, so "1:" is named only when that input
  // exists.
  appendStreamMaps(args, !audioUrl.empty(), streams);
  // "-y" overwrites an existing output instead of asking, and the output path comes last so that
  // the options before it apply to it.
  args.insert(args.end(), {"-c:v", settings.vcodec, "-c:a", settings.acodec, "-progress", "pipe:1", "-f", "mp4", "-y", outputPath});
  return args;
}

std::vector<std::string> joinLocalArguments(const std::string& videoPath, const std::string& audioPath,
                                            const ComposeSettings& settings, const std::string& outputPath,
                                            const StreamChoice& streams) {
  // Named as files outright: a colon in a folder's name is then no protocol's.
  std::vector<std::string> args{"-protocol_whitelist", kLocalProtocols, "-threads", settings.threads,
                                "-i", "file:" + videoPath};
  if (!audioPath.empty()) {
    // The protocol limit is repeated because the first input's does not cover this one.
    args.insert(args.end(),
                {"-protocol_whitelist", kLocalProtocols, "-threads", settings.threads, "-i", "file:" + audioPath});
  }
  appendStreamMaps(args, !audioPath.empty(), streams);
  args.insert(args.end(), {"-c:v", settings.vcodec, "-c:a", settings.acodec, "-progress", "pipe:1", "-f", "mp4", "-y", outputPath});
  return args;
}

std::vector<std::string> mediaFactsArguments(const std::string& url, const std::string& referer,
                                             const std::string& httpProxy) {
  std::vector<std::string> args{"-hide_banner", "-nostdin"};
  // The codecs stay empty because an input block does not use them. No output is named, so FFmpeg
  // prints what it found and exits with an error status even when the input opened well.
  appendInput(args, url, referer, ComposeSettings{"1", "", "", kStallSeconds, httpProxy});
  return args;
}

std::vector<std::string> convertArguments(const std::string& inputPath, const std::string& threads,
                                          const std::string& outputPath) {
  return {"-protocol_whitelist", kLocalProtocols, "-threads", threads, "-i", inputPath, "-c:v", "h264",
          "-c:a", "aac", "-progress", "pipe:1", "-f", "mp4", "-y", outputPath};
}

bool breaksLines(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// Nothing is quoted, so an argument containing a blank looks like two: the text is for reading,
// not for running.
std::string commandLineText(const std::string& program, const std::vector<std::string>& args) {
  std::string text = program;
  for (const auto& arg : args) text += " " + arg;
  return text;
}

}  // namespace kelvo::media
