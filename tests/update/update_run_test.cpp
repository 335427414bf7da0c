// Runs that end before anything is downloaded, inside this process. The update
// server address is read once per process, so these tests share one server
// and swap its answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "update/self_update.h"
#include "update_support.h"

namespace kelvo::update {
namespace {

class UpdateServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  static UpdateServer& instance() {
    static UpdateServer server;
    return server;
  }

  void answer(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
    requests_.clear();
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  UpdateServer() {
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req.path);
        handler = handler_;
      }
      if (handler) handler(req, res);
    });
    server_.start();
    ::setenv("KELVO_UPDATE_BASE", server_.url("").c_str(), 1);
  }

  testing::LocalServer server_;
  std::mutex mutex_;
  Handler handler_;
  std::vector<std::string> requests_;
};

struct RunOutcome {
  std::string console;
  std::vector<events::Event> events;
};

RunOutcome startUpdate() {
  const auto hub = events::subscribe();
  ::testing::internal::CaptureStdout();
  StartUpdate();
  RunOutcome run;
  run.console = ::testing::internal::GetCapturedStdout();
  run.events = hub->take(std::chrono::milliseconds(0));
  return run;
}

void serveVersion(const std::string& body, int status = 200) {
  UpdateServer::instance().answer([body, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "text/plain");
  });
}

TEST(UpdateRun, SameVersionWithALineEndIsUpToDateAndDownloadsNothing) {
  for (const std::string body : {"1.4.3\n", "  1.4.3\r\n", "1.4.3"}) {
    serveVersion(body);
    const RunOutcome run = startUpdate();
    EXPECT_EQ(run.console, "Current version: 1.4.3\nAlready up to date.\n");
    EXPECT_TRUE(run.events.empty());
    EXPECT_EQ(UpdateServer::instance().requests(), std::vector<std::string>{"/updates/kelvo/version_linux.txt"});
  }
}

TEST(UpdateRun, NotFoundPageOrNoServerEndsSilently) {
  serveVersion("<html><body><h1>404 Not Found</h1></body></html>", 404);
  RunOutcome run = startUpdate();
  EXPECT_EQ(run.console, "Current version: 1.4.3\n");
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(UpdateServer::instance().requests().size(), 1u);

  // Even under status 200 the marker text means there is no version file.
  serveVersion("404 Not Found", 200);
  run = startUpdate();
  EXPECT_EQ(run.console, "Current version: 1.4.3\n");
  EXPECT_EQ(UpdateServer::instance().requests().size(), 1u);
}

TEST(UpdateRun, CheckForUpdateGivesTheTrimmedTextOrTheError) {
  serveVersion("\t1.5.0 \n");
  std::string error;
  EXPECT_EQ(checkForUpdate(error), std::optional<std::string>("1.5.0"));
  EXPECT_EQ(error, "");

  const std::string page = "<h1>404 Not Found</h1>\n";
  serveVersion(page, 404);
  EXPECT_EQ(checkForUpdate(error), std::nullopt);
  EXPECT_EQ(error, page);
}

TEST(UpdateRun, SecondCallDuringARunReturnsAtOnce) {
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool release = false;
  UpdateServer::instance().answer([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    asked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    res.set_content("1.4.3", "text/plain");
  });

  ::testing::internal::CaptureStdout();
  std::thread first([] { StartUpdate(); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return asked; });  // the first run is now checking
  }
  StartUpdate();  // returns while the first run still waits for its answer
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  first.join();
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(console, "Current version: 1.4.3\nAlready up to date.\n");
  EXPECT_EQ(UpdateServer::instance().requests().size(), 1u);

  // The finished run freed the flag for the next one.
  serveVersion("1.4.3");
  EXPECT_EQ(startUpdate().console, "Current version: 1.4.3\nAlready up to date.\n");
}

TEST(UpdateRun, ServerThatNeverAnswersEndsTheRunSilently) {
  // The held answer outlives this test (the server thread wakes after the run
  // has given up), so what it waits on is shared with it, not on this stack.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
  };
  const auto hold = std::make_shared<Hold>();
  UpdateServer::instance().answer([hold](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(hold->mutex);
    hold->changed.wait(lock, [&] { return hold->release; });
    res.set_content("1.9.9", "text/plain");
  });
  const RunOutcome run = startUpdate();  // returns once the stall time-out gives up
  {
    std::lock_guard lock(hold->mutex);
    hold->release = true;
  }
  hold->changed.notify_all();
  EXPECT_EQ(run.console, "Current version: 1.4.3\n");
  EXPECT_TRUE(run.events.empty());
}

TEST(UpdateRun, AFailedDownloadEndsWithAFailureEventForThePage) {
  // The version is new; the package is refused (no such file), after the page
  // may already show its update dialog.
  UpdateServer::instance().answer([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("version_linux.txt")) return res.set_content("1.5.0", "text/plain");
    res.status = 404;
    res.set_content("missing", "text/plain");
  });
  const RunOutcome run = startUpdate();
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events.back().name, "UPDATE_EVENT");
  EXPECT_EQ(run.events.back().data, R"(["{\"version\":\"1.5.0\",\"data\":-1.000000}"])");
}

}  // namespace
}  // namespace kelvo::update
