#pragma once
// A media source on 127.0.0.1 that holds a merge in the middle on purpose:
// "/gated/<name>" sends the first 40 % of a registered file and then waits,
// silent, until the test opens the gate; after that every request gets the
// whole file. "/open/<name>" always sends the whole file, "/gone" answers 404.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "media/media_support.h"
#include "server/bind_loopback.h"

namespace kelvo::servicetest {

class GatedSource {
 public:
  GatedSource() {
    server_.Get(R"(/(gated|open)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string kind = req.matches[1].str();
      const std::string name = req.matches[2].str();
      std::shared_ptr<const std::string> content;
      {
        const std::lock_guard lock(mutex_);
        ++requests_[kind + "/" + name];
        changed_.notify_all();
        const auto found = files_.find(name);
        if (found != files_.end()) content = found->second;
      }
      if (!content) {
        res.status = 404;
        return;
      }
      if (kind == "gated" && req.has_header("Range")) {
        // A reader coming back for the rest (FFmpeg reconnecting) waits for the gate as well.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
      }
      const std::size_t holdAt = kind == "gated" ? content->size() * 2 / 5 : content->size();
      res.set_content_provider(content->size(), "video/mp4",
                               [this, content, holdAt](std::size_t offset, std::size_t length,
                                                       httplib::DataSink& sink) {
                                 if (offset >= holdAt) {
                                   std::unique_lock lock(mutex_);
                                   changed_.wait(lock, [this] { return open_; });
                                 }
                                 const std::size_t piece = std::min<std::size_t>(length, 64 * 1024);
                                 return sink.write(content->data() + offset, std::min(piece, content->size() - offset));
                               });
    });
    server_.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    port_ = kelvo::server::bindLoopback(server_, 0);
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~GatedSource() {
    openGate();
    server_.stop();
    listener_.join();
  }
  GatedSource(const GatedSource&) = delete;
  GatedSource& operator=(const GatedSource&) = delete;

  void serve(const std::string& name, const std::filesystem::path& file) {
    auto content = std::make_shared<const std::string>(mediatest::readFile(file.string()));
    const std::lock_guard lock(mutex_);
    files_[name] = std::move(content);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void openGate() {
    {
      const std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until "/<kind>/<name>" has been asked for `count` times; false
  // when a generous guard passes first (a hung build, not a slow one).
  bool awaitRequests(const std::string& kindAndName, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(3), [&] { return requests_[kindAndName] >= count; });
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<const std::string>> files_;
  std::map<std::string, int> requests_;
  bool open_ = false;
};

}  // namespace kelvo::servicetest
