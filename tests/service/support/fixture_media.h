#pragma once
// Media the service tests parse and merge, made once per build folder with the
// real FFmpeg, and served on 127.0.0.1 by the media tests' fixture server:
//   clip.mp4                        H.264 + AAC in one file, 3 s
//   dash/manifest.mpd               on-demand DASH: two video-only heights (240, 120) and one audio file
//   dash-live/manifest.mpd          FFmpeg's own segmented DASH output of the same streams
//   hls/master.m3u8                 two HLS variants (240, 120), video and audio in each
#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>
#include <regex>
#include <string>

#include "media/media_support.h"
#include "util/text.h"

namespace kelvo::servicetest {

namespace fs = std::filesystem;
using mediatest::quoted;
using mediatest::runCommand;

inline constexpr const char* kSources =
    "-f lavfi -i testsrc=duration=3:size=320x240:rate=25 -f lavfi -i sine=frequency=440:duration=3 ";
inline constexpr const char* kVideoCodec = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";

// The system's FFmpeg, as a deployment of the service names it.
inline std::string systemFfmpeg() {
  static const std::string path(util::trimmed(runCommand("command -v ffmpeg")));
  return path;
}

inline const fs::path& fixtureRoot() {
  static const fs::path root = [] {
    const fs::path dir = fs::path(KELVO_BINARY).parent_path() / "service-fixtures";
    fs::create_directories(dir);
    const int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    if (!fs::exists(dir / "done")) {
      const auto ffmpeg = [](const std::string& args) {
        runCommand("ffmpeg -hide_banner -loglevel error -y " + std::string(kSources) + args + " 2>&1");
      };
      const std::string d = quoted(dir.string());
      ffmpeg(std::string(kVideoCodec) + "-c:a aac -shortest -movflags +faststart " + d + "/clip.mp4");

      fs::create_directories(dir / "dash");
      fs::create_directories(dir / "dash-live");
      const std::string split = "-map 0:v -map 0:v -map 1:a " + std::string(kVideoCodec) +
                                "-s:v:0 320x240 -s:v:1 160x120 -c:a aac -shortest "
                                "-adaptation_sets \"id=0,streams=v id=1,streams=a\" -f dash ";
      ffmpeg(split + "-single_file 1 " + d + "/dash/ffmpeg.mpd");
      ffmpeg(split + "-use_template 1 -use_timeline 1 " + d + "/dash-live/manifest.mpd");
      // yt-dlp of Debian 12 stops on the byte-range segment lists FFmpeg writes
      // for single files; the on-demand form names each file by its BaseURL only.
      const std::string written = mediatest::readFile((dir / "dash/ffmpeg.mpd").string());
      std::string onDemand = std::regex_replace(written, std::regex(R"(\s*<SegmentList[\s\S]*?</SegmentList>)"), "");
      onDemand = std::regex_replace(onDemand, std::regex("isoff-live"), "isoff-on-demand");
      mediatest::writeFile((dir / "dash/manifest.mpd").string(), onDemand);
      fs::remove(dir / "dash/ffmpeg.mpd");

      fs::create_directories(dir / "hls");
      ffmpeg("-map 0:v -map 1:a -map 0:v -map 1:a " + std::string(kVideoCodec) +
             "-s:v:0 320x240 -s:v:1 160x120 -c:a aac -shortest -var_stream_map \"v:0,a:0 v:1,a:1\" "
             "-master_pl_name master.m3u8 -f hls -hls_time 1 -hls_playlist_type vod " +
             d + "/hls/v%v/index.m3u8");
      mediatest::writeFile((dir / "done").string(), "");
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return dir;
  }();
  return root;
}

// Every fixture file on 127.0.0.1, at "/files/<path under the fixture folder>".
class FixtureSite {
 public:
  FixtureSite() {
    for (const auto& entry : fs::recursive_directory_iterator(fixtureRoot())) {
      if (entry.is_regular_file()) server_.serve(fs::relative(entry.path(), fixtureRoot()).string(), entry.path());
    }
  }
  std::string url(const std::string& relative) const { return server_.url("/files/" + relative); }
  mediatest::FixtureServer& server() { return server_; }

 private:
  mediatest::FixtureServer server_;
};

}  // namespace kelvo::servicetest
