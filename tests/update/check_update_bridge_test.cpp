// CheckUpdate as the page calls it: the real program, headless, over the bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/local_server.h"
#include "support/running_program.h"

namespace {

using kelvo::testing::LocalServer;
using kelvo::testing::RunningProgram;
using nlohmann::json;

const std::string kCheckUpdate = json{{"method", "CheckUpdate"}, {"args", json::array()}}.dump();

// The run ends on a background task after the call has returned; wait for its line.
bool waitForOutput(const RunningProgram& program, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (program.output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(CheckUpdate, TwoQuickCallsMakeOneRunInTheRunningProgram) {
  std::mutex mutex;
  std::condition_variable changed;
  int versionRequests = 0;
  bool release = false;
  LocalServer server;
  server.routes().Get("/updates/kelvo/version_linux.txt", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    ++versionRequests;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    res.set_content("1.4.3\n", "text/plain");
  });
  server.start();
  // Frees a waiting answer on every way out, so the server can stop.
  const std::shared_ptr<void> releaseOnExit(nullptr, [&](void*) {
    {
      std::lock_guard lock(mutex);
      release = true;
    }
    changed.notify_all();
  });

  RunningProgram program({{"KELVO_UPDATE_BASE", server.url("")}});
  const auto first = program.call(kCheckUpdate);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_TRUE(json::parse(first->body)["result"].is_null()) << first->body;
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return versionRequests == 1; });  // the first run is checking now
  }
  const auto second = program.call(kCheckUpdate);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  // The call returns before its run's thread has looked at the busy flag; on a
  // loaded machine that thread may start late, so the first run is held a while.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();

  ASSERT_TRUE(waitForOutput(program, "Already up to date.\n")) << program.output();
  const std::string output = program.output();
  const auto firstLine = output.find("Current version: 1.4.3\n");
  ASSERT_NE(firstLine, std::string::npos);
  EXPECT_EQ(output.find("Current version: 1.4.3\n", firstLine + 1), std::string::npos) << output;
  std::lock_guard lock(mutex);
  EXPECT_EQ(versionRequests, 1);
}

}  // namespace
