/*
 * Recognises WebVTT and turns other subtitle text into it by running FFmpeg on files in a scratch
 * folder. A conversion stores the input, starts the child, waits within the time limit, then
 * checks exit status and output size before reading the result. Each failure returns early with a
 * message and ok still false. The scratch object lives until the function returns, so its folder
 * goes on every path.
 */
#include "service/fetch/subtitle_text.h"

#include <signal.h>

#include <fstream>
#include <iterator>

#include "process/process.h"
#include "service/fetch/scratch_dir.h"

namespace kelvo::service::fetch {
namespace {

// The text subtitle formats FFmpeg reads; nothing that can point at other files.
constexpr const char* kSubtitleDemuxers =
    "srt,ass,webvtt,subviewer,subviewer1,microdvd,sami,realtext,jacosub,mpl2,pjs,stl,vplayer,lrc,aqtitle,scc";

bool writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing here brings a late write error into the result; the stream's destructor would swallow
  // it. A failed open ends up false as well.
  return static_cast<bool>(file.flush());
}

}  // namespace

bool isWebVtt(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  constexpr std::string_view kSignature = "WEBVTT";
  if (text.substr(0, kSignature.size()) != kSignature) return false;
  // Text that ends right after the signature has no next character, so it is accepted before the
  // index below would run past the end.
  if (text.size() == kSignature.size()) return true;
  const char next = text[kSignature.size()];
  return next == ' ' || next == '\t' || next == '\n' || next == '\r';
}

Conversion convertToWebVtt(std::string_view subtitle, const ConversionLimits& limits) {
  Conversion conversion;
  auto scratch = ScratchDir::create(limits.workDirectory);
  if (!scratch) {
    conversion.error = "cannot make a folder for the conversion";
    return conversion;
  }
  const auto input = scratch->path() / "input";
  const auto output = scratch->path() / "output.vtt";
  if (!writeFile(input, subtitle)) {
    conversion.error = "cannot store the subtitle for the conversion";
    return conversion;
  }

  process::Command command;
  command.program = limits.ffmpeg;
  // A program with a slash, such as "/opt/bin/ffmpeg", is taken as a path; plain "ffmpeg" is
  // looked up.
  command.searchPath = limits.ffmpeg.find('/') == std::string::npos;
  command.output = process::OutputMode::discard;  // nothing reads it, so it can never fill a pipe
  command.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file",
                  "-format_whitelist", kSubtitleDemuxers, "-i", input.string(), "-map", "0:s:0",
                  "-c:s", "webvtt", "-f", "webvtt", "-y", output.string()};
  process::StartError startError{process::StartStage::spawn, ""};
  const auto child = process::ChildProcess::start(command, startError);
  if (!child) {
    conversion.error = "cannot start FFmpeg: " + startError.message;
    return conversion;
  }
  const auto status = child->waitUntil(std::chrono::steady_clock::now() + limits.timeLimit);
  if (!status) {
    child->signalGroup(SIGKILL);
    // Waits after the kill so the child is gone before the scratch folder it writes to is removed.
    child->wait();
    conversion.error = "the subtitle conversion took too long";
    return conversion;
  }
  if (!status->success()) {
    conversion.error = "the subtitle could not be read (FFmpeg: " + status->describe() + ")";
    return conversion;
  }

  std::error_code error;
  const auto size = std::filesystem::file_size(output, error);
  if (error) {
    conversion.error = "FFmpeg wrote no subtitle";
    return conversion;
  }
  // Measured on disk, so an oversized result is never loaded into memory; a limit of 0 means none.
  if (limits.maxBytes > 0 && size > limits.maxBytes) {
    conversion.error = "the converted subtitle is too large";
    return conversion;
  }
  std::ifstream file(output, std::ios::binary);
  conversion.vtt.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  conversion.ok = true;
  return conversion;
}

}  // namespace kelvo::service::fetch
