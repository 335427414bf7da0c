// Every media test program runs in a folder of its own: the working directory
// (config.yaml, logs.log), HOME, TMPDIR and XDG_RUNTIME_DIR (whose "kelvo"
// folder holds the tools) all point into it, so no test ever touches the
// user's tools or settings.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "config/config.h"
#include "media_support.h"

namespace kelvo::mediatest {
namespace {

class MediaTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Not below TMPDIR: a death test's child inherits whatever TMPDIR its test had set.
    folder_ = std::make_unique<TempDir>("/tmp");
    const std::string root = folder_->path().string();
    std::filesystem::create_directories(folder_->path() / "Downloads");
    ASSERT_EQ(::chdir(root.c_str()), 0);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("TMPDIR", root.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);  // the tool folder is <root>/kelvo
    config::initConfig();
    config::SetConfig("download_dir", (folder_->path() / "Downloads").string());
  }
  void TearDown() override {
    [[maybe_unused]] const int ignored = ::chdir("/");
    folder_.reset();
  }

 private:
  std::unique_ptr<TempDir> folder_;
};

[[maybe_unused]] const auto* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new MediaTestEnvironment);  // owned by gtest

}  // namespace

std::string downloadDir() { return config::get("download_dir"); }

}  // namespace kelvo::mediatest
