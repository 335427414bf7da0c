#pragma once
// Shared pieces of the media tests: a temporary folder, media fixtures made
// with the real FFmpeg, a small HTTP server on 127.0.0.1 that records what it
// was asked and can misbehave on purpose, and the job events as parsed payloads.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "events/event_hub.h"
#include "media/tools.h"
#include "server/bind_loopback.h"
#include "support/temp_dir.h"

namespace kelvo::mediatest {

namespace fs = std::filesystem;

using kelvo::testing::TempDir;

// The system's FFmpeg, placed in the tool directory under the tool's name.
inline std::string installedFfmpeg() {
  fs::create_directories(media::toolDirectory());
  const std::string path = media::toolDirectory() + "/ffmpeg";
  if (!media::IsFileExist(path)) fs::create_symlink("/usr/bin/ffmpeg", path);
  return path;
}

// `size` bytes that do not compress, the same for the same `seed`.
inline std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t value = generator();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<char>(value >> (8 * j));
  }
  return bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

// Runs a shell command line of the test itself (fixture making, ffprobe) and
// returns its standard output.
inline std::string runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
  return output;
}

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A few seconds of media, made once per build folder with the real FFmpeg and
// shared by every test program run from it.
struct Fixtures {
  std::string mp4;   // H.264 video, 3 s
  std::string webm;  // VP9 video with Opus audio, 3 s
  std::string m4a;   // AAC audio, 3 s
  static constexpr double kSeconds = 3.0;
};

inline const Fixtures& fixtures() {
  static const Fixtures made = [] {
    const fs::path dir = fs::path(KELVO_BINARY).parent_path() / "media-fixtures";
    fs::create_directories(dir);
    // Several test programs may start at once: one makes the files, the others wait.
    const int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ::flock(lock, LOCK_EX);
    const auto make = [&](const std::string& name, const std::string& args) {
      const fs::path target = dir / name;
      if (!fs::exists(target)) {
        const fs::path partial = dir / ("partial-" + name);
        runCommand("ffmpeg -hide_banner -loglevel error -y " + args + " -f " +
                   (name.ends_with(".webm") ? "webm" : "mp4") + " " + quoted(partial.string()) + " 2>&1");
        fs::rename(partial, target);
      }
      return target.string();
    };
    Fixtures f;
    f.mp4 = make("video.mp4",
                 "-f lavfi -i testsrc=duration=3:size=320x240:rate=25 -c:v libx264 -preset ultrafast "
                 "-pix_fmt yuv420p -movflags +faststart");
    f.webm = make("video.webm",
                  "-f lavfi -i testsrc=duration=3:size=320x240:rate=25 -f lavfi -i sine=frequency=440:duration=3 "
                  "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 200k -c:a libopus -shortest");
    f.m4a = make("audio.m4a", "-f lavfi -i sine=frequency=440:duration=3 -c:a aac -movflags +faststart");
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return f;
  }();
  return made;
}

struct StreamInfo {
  int video = 0;
  int audio = 0;
  std::string videoCodec;
  std::string audioCodec;
  double duration = 0;
  int height = 0;  // of the last video stream
};

inline StreamInfo probeStreams(const std::string& path) {
  const auto json = nlohmann::json::parse(
      runCommand("ffprobe -v error -print_format json -show_streams -show_format " + quoted(path)));
  StreamInfo info;
  for (const auto& stream : json["streams"]) {
    if (stream["codec_type"] == "video") {
      ++info.video;
      info.videoCodec = stream["codec_name"];
      info.height = stream.value("height", 0);
    } else if (stream["codec_type"] == "audio") {
      ++info.audio;
      info.audioCodec = stream["codec_name"];
    }
  }
  info.duration = std::stod(json["format"]["duration"].get<std::string>());
  return info;
}

// A job payload as the page reads it.
struct Payload {
  std::string event;
  std::string text;  // the exact payload text
  nlohmann::json json;
  std::string method() const { return json.value("method", ""); }
};

// Collects the events of the jobs a test starts, from the moment it is made.
class EventLog {
 public:
  EventLog() : subscription_(events::subscribe()) {}

  // Takes events until one whose method is "success" or "fail" has arrived.
  std::vector<Payload> untilFinal(std::chrono::seconds patience = std::chrono::seconds(120)) {
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < giveUp) {
      takeQueued(std::chrono::milliseconds(200));
      for (const auto& p : received_) {
        if (p.method() == "success" || p.method() == "fail") return received_;
      }
    }
    return received_;
  }

  // Everything received so far, with what is queued now.
  std::vector<Payload> all() {
    takeQueued(std::chrono::milliseconds(0));
    return received_;
  }

  // The size events (DOWNLOAD_SIZE_EVENT, CONVERT_SIZE_EVENT) received so far,
  // kept apart so that the job events read as the page that ignores sizes sees them.
  std::vector<Payload> sizes() {
    takeQueued(std::chrono::milliseconds(0));
    return sizes_;
  }

 private:
  void takeQueued(std::chrono::milliseconds wait) {
    for (auto& event : subscription_->take(wait)) {
      Payload payload;
      payload.event = event.name;
      payload.text = nlohmann::json::parse(event.data).at(0).get<std::string>();
      payload.json = nlohmann::json::parse(payload.text);
      (payload.event.ends_with("_SIZE_EVENT") ? sizes_ : received_).push_back(payload);
    }
  }

  events::SubscriptionHandle subscription_;
  std::vector<Payload> received_;
  std::vector<Payload> sizes_;
};

inline std::vector<Payload> finals(const std::vector<Payload>& all) {
  std::vector<Payload> out;
  for (const auto& p : all) {
    if (p.method() != "progress") out.push_back(p);
  }
  return out;
}

// An HTTP server on 127.0.0.1 for the download tests.
//   /files/<name>     a file registered with `serve`, ranges honoured
//   /missing          404 with a small body
//   /cut/<n>          declares n bytes, sends half of them and hangs up
//   /stall/<n>        declares n bytes, sends 1000 and then nothing until released
//   /nolength/<n>     n bytes, chunked, no declared length
//   /bytes/<n>        n bytes with their length
//   /cutfile/<name>   a registered file's whole length declared, the first 40 %
//                     sent (also to a ranged request), then the connection closed
//   /stallfile/<name> the same, but the connection held open, silent, until released
class FixtureServer {
 public:
  FixtureServer() {
    server_.Get(R"(/(cut|stall)file/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const auto found = files_.find(req.matches[2].str());
      if (found == files_.end()) {
        res.status = 404;
        return;
      }
      auto content = std::make_shared<const std::string>(readFile(found->second));
      const std::size_t cutAt = content->size() * 2 / 5;
      const bool stall = req.matches[1].str() == "stall";
      res.set_content_provider(content->size(), "video/mp4",
                               [this, content, cutAt, stall](std::size_t offset, std::size_t length,
                                                             httplib::DataSink& sink) {
                                 if (offset < cutAt) {
                                   return sink.write(content->data() + offset, std::min(length, cutAt - offset));
                                 }
                                 if (stall) {
                                   std::unique_lock lock(mutex_);
                                   ++stalled_;
                                   released_.wait(lock, [this] { return release_; });
                                 }
                                 return false;  // hang up
                               });
    });
    server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const auto found = files_.find(req.matches[1].str());
      if (found == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(readFile(found->second), "application/octet-stream");
    });
    server_.Get("/missing", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 404;
      res.set_content("<html>not here</html>", "text/html");
    });
    server_.Get(R"(/cut/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const std::size_t size = std::stoul(req.matches[1].str());
      res.set_content_provider(size, "application/octet-stream",
                               [size](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= size / 2) return false;  // hang up
                                 const std::string half(size / 2, 'c');
                                 return sink.write(half.data(), half.size());
                               });
    });
    server_.Get(R"(/stall/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const std::size_t size = std::stoul(req.matches[1].str());
      res.set_content_provider(size, "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) {
                                   const std::string first(1000, 's');
                                   return sink.write(first.data(), first.size());
                                 }
                                 std::unique_lock lock(mutex_);
                                 released_.wait(lock, [this] { return release_; });
                                 return false;
                               });
    });
    server_.Get(R"(/nolength/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      const std::size_t size = std::stoul(req.matches[1].str());
      res.set_chunked_content_provider("application/octet-stream",
                                       [size](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset >= size) {
                                           sink.done();
                                           return true;
                                         }
                                         const std::string piece = patternBytes(offset, std::min<std::size_t>(size - offset, 10000));
                                         return sink.write(piece.data(), piece.size());
                                       });
    });
    server_.Get(R"(/bytes/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(patternBytes(0, std::stoul(req.matches[1].str())), "application/octet-stream");
    });
    port_ = kelvo::server::bindLoopback(server_, 0);
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only reaches a server whose loop is running.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FixtureServer() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_.stop();
    listener_.join();
  }

  // Deterministic bytes for a position, so any part of a body can be checked.
  static std::string patternBytes(std::size_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(((offset + i) * 131 + 7) % 251);
    return bytes;
  }

  void serve(const std::string& name, const std::string& path) { files_[name] = path; }
  // How many /stallfile/ answers have reached their silence.
  int stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  struct Seen {
    std::string path;
    httplib::Headers headers;
  };
  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    seen_.push_back({req.path, req.headers});
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
  std::map<std::string, std::string> files_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
  std::vector<Seen> seen_;
  int stalled_ = 0;
};

}  // namespace kelvo::mediatest

namespace kelvo::mediatest {
// The download folder every test program works in (set up by test_environment.cpp).
std::string downloadDir();
}  // namespace kelvo::mediatest
