#pragma once
// The shapes in which real sites serve a video, made once per build folder with
// the real FFmpeg (3 s, 160x120, keyframe every second) and served on
// 127.0.0.1, with one table of what a user must get from a join of each: the
// desktop's job and the service's merge both run it.
//
// Files under the corpus folder:
//   progressive/both-fast.mp4   H.264 + AAC in one file, index first
//   progressive/both-tail.mp4   the same, index last (a reader must seek to it)
//   progressive/video.mp4       video only, and progressive/audio.m4a audio only
//   progressive/late-audio.m4a  audio that starts 0.5 s in and runs to 3 s
//   dash-h264/{video,audio}.mpd DASH with SegmentTemplate, H.264 and AAC
//   dash-vp9/{video,audio}.mpd  the same with VP9 and Opus in WebM segments
//   dash-ladder/manifest.mpd    one DASH manifest with SegmentTemplate holding two
//                               video renditions, 240 and 120 high (FFmpeg's
//                               streams 0 and 1), and the audio (stream 2)
//   hls-ts/p0.m3u8, p1.m3u8     HLS in MPEG-TS segments: the video, and the
//                               separate audio rendition the master playlist names
//   hls-fmp4/p0.m3u8, p1.m3u8   the same in fragmented MP4 segments
//   live/p0.m3u8, p1.m3u8       the TS playlists (and segments) without their
//                               end: a live stream whose next segment never comes
//
// The server's routes, each followed by a path under the corpus folder:
//   /ranged/…  the file, byte ranges honoured
//   /plain/…   the file sent whole in chunks, without length or ranges
//   /cut/…     media files declare their whole length, send 40 % and hang up
//              (a request for the rest gets nothing); playlists come whole
//   /stall/…   the same, but the connection is held open, silent, until the
//              server goes
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "media/ffmpeg_args.h"
#include "media/media_support.h"
#include "support/local_server.h"

namespace kelvo::testing {

inline constexpr double kCorpusSeconds = 3.0;

inline const std::filesystem::path& corpusRoot() {
  namespace fs = std::filesystem;
  static const fs::path root = [] {
    const fs::path dir = fs::path(KELVO_BINARY).parent_path() / "source-corpus";
    fs::create_directories(dir);
    // Several test programs may start at once: one makes the files, the others wait.
    const int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    // The marker names the corpus's version: a build folder holding an older one makes it again.
    const fs::path made = dir / "done-2";
    if (!fs::exists(made)) {
      const std::string d = mediatest::quoted(dir.string());
      const auto ffmpeg = [&](const std::string& folder, const std::string& args) {
        fs::create_directories(dir / folder);
        mediatest::runCommand("cd " + mediatest::quoted((dir / folder).string()) +
                              " && ffmpeg -hide_banner -loglevel error -y "
                              "-f lavfi -i testsrc=duration=3:size=160x120:rate=25 "
                              "-f lavfi -i sine=frequency=440:duration=3 " +
                              args + " 2>&1");
      };
      const std::string h264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 25 ";
      const std::string dash = "-f dash -seg_duration 1 -use_template 1 -use_timeline 0 ";
      ffmpeg("progressive", "-map 0:v -map 1:a " + h264 + "-c:a aac -shortest -movflags +faststart both-fast.mp4");
      ffmpeg("progressive", "-map 0:v -map 1:a " + h264 + "-c:a aac -shortest both-tail.mp4");
      ffmpeg("progressive", "-map 0:v " + h264 + "-movflags +faststart video.mp4");
      ffmpeg("progressive", "-map 1:a -c:a aac -movflags +faststart audio.m4a");
      mediatest::runCommand("ffmpeg -hide_banner -loglevel error -y -itsoffset 0.5 "
                            "-f lavfi -i sine=frequency=440:duration=2.5 -c:a aac -movflags +faststart " +
                            d + "/progressive/late-audio.m4a 2>&1");
      ffmpeg("dash-h264", "-map 0:v " + h264 + dash +
                              "-init_seg_name 'v-init.m4s' -media_seg_name 'v-$Number$.m4s' video.mpd");
      ffmpeg("dash-h264",
             "-map 1:a -c:a aac " + dash + "-init_seg_name 'a-init.m4s' -media_seg_name 'a-$Number$.m4s' audio.mpd");
      ffmpeg("dash-vp9", "-map 0:v -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 100k -g 25 " + dash +
                             "-init_seg_name 'v-init.webm' -media_seg_name 'v-$Number$.webm' video.mpd");
      ffmpeg("dash-vp9", "-map 1:a -c:a libopus " + dash +
                             "-init_seg_name 'a-init.webm' -media_seg_name 'a-$Number$.webm' audio.mpd");
      ffmpeg("dash-ladder", "-map 0:v -map 0:v -map 1:a " + h264 + "-s:v:0 320x240 -s:v:1 160x120 -c:a aac " +
                                "-adaptation_sets 'id=0,streams=v id=1,streams=a' " + dash + "manifest.mpd");
      const std::string hls = "-map 0:v -map 1:a " + h264 +
                              "-c:a aac -var_stream_map 'v:0,agroup:aud a:0,agroup:aud' -master_pl_name master.m3u8 "
                              "-f hls -hls_time 1 -hls_playlist_type vod ";
      ffmpeg("hls-ts", hls + "-hls_segment_filename 's%v_%03d.ts' 'p%v.m3u8'");
      ffmpeg("hls-fmp4", hls + "-hls_segment_type fmp4 -hls_fmp4_init_filename 'init%v.mp4' "
                               "-hls_segment_filename 's%v_%03d.m4s' 'p%v.m3u8'");
      fs::create_directories(dir / "live");
      for (const auto& entry : fs::directory_iterator(dir / "hls-ts")) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".ts")) fs::copy_file(entry.path(), dir / "live" / name, fs::copy_options::overwrite_existing);
        if (name != "p0.m3u8" && name != "p1.m3u8") continue;
        std::string live;
        std::istringstream lines(mediatest::readFile(entry.path().string()));
        for (std::string line; std::getline(lines, line);) {
          if (!line.starts_with("#EXT-X-ENDLIST") && !line.starts_with("#EXT-X-PLAYLIST-TYPE")) live += line + "\n";
        }
        mediatest::writeFile((dir / "live" / name).string(), live);
      }
      mediatest::writeFile(made.string(), "");
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return dir;
  }();
  return root;
}

// The corpus on 127.0.0.1 (routes above).
class CorpusServer {
 public:
  CorpusServer() {
    corpusRoot();
    auto& routes = server_.routes();
    routes.Get(R"(/ranged/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto content = read(req.matches[1].str());
      if (!content) return notFound(res);
      res.set_header("Accept-Ranges", "bytes");
      res.set_content(*content, contentType(req.matches[1].str()));
    });
    routes.Get(R"(/plain/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto content = read(req.matches[1].str());
      if (!content) return notFound(res);
      res.set_header("Accept-Ranges", "none");
      res.set_chunked_content_provider(contentType(req.matches[1].str()),
                                       [content](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= content->size()) {
                                           sink.done();
                                           return true;
                                         }
                                         const std::size_t piece = std::min<std::size_t>(16 * 1024, content->size() - offset);
                                         return sink.write(content->data() + offset, piece);
                                       });
    });
    routes.Get(R"(/(cut|stall)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string path = req.matches[2].str();
      const auto content = read(path);
      if (!content) return notFound(res);
      if (path.ends_with(".m3u8") || path.ends_with(".mpd")) {
        res.set_content(*content, contentType(path));
        return;
      }
      const std::size_t cutAt = content->size() * 2 / 5;
      const bool stall = req.matches[1].str() == "stall";
      res.set_content_provider(content->size(), contentType(path),
                               [this, content, cutAt, stall](std::size_t offset, std::size_t length,
                                                             httplib::DataSink& sink) {
                                 if (offset < cutAt) {
                                   return sink.write(content->data() + offset, std::min(length, cutAt - offset));
                                 }
                                 if (stall) {
                                   std::unique_lock lock(mutex_);
                                   released_.wait(lock, [this] { return release_; });
                                 }
                                 return false;  // hang up
                               });
    });
    server_.start();
  }
  ~CorpusServer() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
  }
  CorpusServer(const CorpusServer&) = delete;
  CorpusServer& operator=(const CorpusServer&) = delete;

  // "/ranged/hls-ts/p0.m3u8" → its address.
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  static std::shared_ptr<const std::string> read(const std::string& relative) {
    if (relative.find("..") != std::string::npos) return nullptr;
    const std::filesystem::path path = corpusRoot() / relative;
    if (!std::filesystem::is_regular_file(path)) return nullptr;
    return std::make_shared<const std::string>(mediatest::readFile(path.string()));
  }
  static void notFound(httplib::Response& res) { res.status = 404; }
  static std::string contentType(const std::string& path) {
    if (path.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
    if (path.ends_with(".mpd")) return "application/dash+xml";
    return "application/octet-stream";
  }

  LocalServer server_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

// What a user must get from joining one source shape.
struct CorpusRow {
  const char* name;
  std::string video;  // a server path: route and corpus path
  std::string audio;  // "" for a single input holding both streams
  // Empty: a playable file with one video and one audio stream of the corpus's
  // length. Otherwise exactly one failure whose text holds this.
  std::string failureNaming;
  // The rendition to take from a manifest of several, and its picture height
  // in the file (0: whatever FFmpeg takes).
  media::StreamChoice streams{};
  int height = 0;
};

// The failure texts name the cause in the words both sides use.
inline constexpr const char* kCutOffWords = "the source ended before the whole stream had arrived";
inline constexpr const char* kSilentWords = "stopped sending";

inline std::vector<CorpusRow> corpusRows() {
  return {
      {"progressive MP4, index first, over ranges", "/ranged/progressive/both-fast.mp4", "", ""},
      {"progressive MP4, index last, over ranges", "/ranged/progressive/both-tail.mp4", "", ""},
      {"split progressive video and audio", "/ranged/progressive/video.mp4", "/ranged/progressive/audio.m4a", ""},
      {"DASH SegmentTemplate, H.264 and AAC", "/ranged/dash-h264/video.mpd", "/ranged/dash-h264/audio.mpd", ""},
      {"DASH SegmentTemplate, VP9 and Opus", "/ranged/dash-vp9/video.mpd", "/ranged/dash-vp9/audio.mpd", ""},
      {"HLS in MPEG-TS with a separate audio rendition", "/ranged/hls-ts/p0.m3u8", "/ranged/hls-ts/p1.m3u8", ""},
      {"HLS in fragmented MP4", "/ranged/hls-fmp4/p0.m3u8", "/ranged/hls-fmp4/p1.m3u8", ""},
      {"DASH SegmentTemplate with two heights, FFmpeg's choice", "/ranged/dash-ladder/manifest.mpd", "", "", {}, 240},
      {"DASH SegmentTemplate with two heights, the taller", "/ranged/dash-ladder/manifest.mpd", "", "", {0, 2}, 240},
      {"DASH SegmentTemplate with two heights, the shorter", "/ranged/dash-ladder/manifest.mpd", "", "", {1, 2}, 120},
      {"audio starting after the video", "/ranged/progressive/video.mp4", "/ranged/progressive/late-audio.m4a", ""},
      {"a server without range support", "/plain/progressive/both-fast.mp4", "", ""},
      {"HLS over a server without range support", "/plain/hls-ts/p0.m3u8", "/plain/hls-ts/p1.m3u8", ""},
      {"audio cut off mid-transfer", "/ranged/progressive/video.mp4", "/cut/progressive/audio.m4a", kCutOffWords},
      {"a single file cut off mid-transfer", "/cut/progressive/both-fast.mp4", "", kCutOffWords},
      {"an HLS segment cut off mid-transfer", "/cut/hls-ts/p0.m3u8", "/ranged/hls-ts/p1.m3u8", kCutOffWords},
      {"video that stalls", "/stall/progressive/video.mp4", "/ranged/progressive/audio.m4a", kSilentWords},
      {"a live playlist that never ends", "/ranged/live/p0.m3u8", "/ranged/live/p1.m3u8", kSilentWords},
  };
}

}  // namespace kelvo::testing
