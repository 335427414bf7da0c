#pragma once
// A release channel on 127.0.0.1 for the updater tests: a folder of files
// served under /latest/, real zipapps made with python3, and the helpers that
// read back what a check left in the tool's folder.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "server/bind_loopback.h"
#include "support/temp_dir.h"
#include "ytdlp_update/checksums.h"

namespace kelvo::ytdlp_update::testing {

namespace fs = std::filesystem;
using kelvo::testing::TempDir;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command + "\n" + output);
  return output;
}

inline std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A real zipapp, as yt-dlp's releases are: `mainBody` is its __main__.py.
inline std::string makeZipapp(const std::string& mainBody) {
  const TempDir dir;
  fs::create_directory(dir / "app");
  writeFile(dir / "app" / "__main__.py", mainBody);
  run("python3 -m zipapp " + quoted((dir / "app").string()) + " -p '/usr/bin/env python3' -o " +
      quoted((dir / "tool.pyz").string()));
  return readFile(dir / "tool.pyz");
}

// A zipapp that answers "--version" with `version` and exits 0.
// `build` tells apart two files of the same version.
inline std::string zipappOfVersion(const std::string& version, const std::string& build = "") {
  return makeZipapp("# " + build + "\nimport sys\nif sys.argv[1:] == ['--version']:\n    print('" + version +
                    "')\n    sys.exit(0)\nsys.exit(2)\n");
}

inline std::string sha256Hex(const std::string& bytes) {
  Sha256 digest;
  digest.add(bytes);
  return digest.hex();
}

// Serves /latest/<name> from files set by the test. A file can be cut short:
// its full length is declared and half of it sent before the connection closes.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Get(R"(/latest/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back(req.path);
      const auto found = files_.find(req.matches[1].str());
      if (found == files_.end()) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
      }
      const std::string body = found->second;
      if (cut_.count(found->first) == 0) {
        res.set_content(body, "application/octet-stream");
        return;
      }
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // hang up after the first half
                                 return sink.write(body.data(), body.size() / 2);
                               });
    });
    port_ = kelvo::server::bindLoopback(server_, 0);
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    server_.stop();
    listener_.join();
  }

  void put(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(mutex_);
    files_[name] = bytes;
  }
  void cutShort(const std::string& name) {
    std::lock_guard lock(mutex_);
    cut_[name] = true;
  }
  // A release: the zipapp and a checksum list naming `listedDigest` for it
  // (its true digest unless given).
  void publish(const std::string& zipapp, const std::string& listedDigest = "") {
    put("yt-dlp", zipapp);
    const std::string digest = listedDigest.empty() ? sha256Hex(zipapp) : listedDigest;
    put("SHA2-256SUMS", std::string(64, 'a') + "  yt-dlp.exe\n" + digest + "  yt-dlp\n" + std::string(64, 'b') +
                            "  yt-dlp.tar.gz\n");
  }

  std::string channel() const { return "http://127.0.0.1:" + std::to_string(port_) + "/latest"; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, bool> cut_;
  std::vector<std::string> requests_;
};

// The names in a folder, sorted, without the lock file (which a check keeps).
inline std::vector<std::string> folderNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".lock") && name != "logs.log") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelvo::ytdlp_update::testing
