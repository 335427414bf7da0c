// The single-instance folder outside $XDG_RUNTIME_DIR lies in a folder every
// user can write to: it is used only when it is ours alone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "shell/single_instance.h"
#include "support/temp_dir.h"

namespace {

using kelvo::shell::SingleInstance;
using kelvo::testing::TempDir;

// lstat reports on a link itself instead of its target. The mask 07777 drops the file type, so a
// folder stored as 040700 yields 0700.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode & 07777;
}

TEST(SingleInstance, TheFallbackFolderIsMadePrivateAndAPlantedOneIsRefused) {
  TempDir dir;
  const auto made = dir / "made";
  EXPECT_EQ(SingleInstance::privateFolder(made), made.string());
  EXPECT_EQ(modeOf(made), 0700u);
  // The first call created the folder; this one finds it already there and must still accept it.
  EXPECT_EQ(SingleInstance::privateFolder(made), made.string()) << "ours, found again";

  const auto open = dir / "open";
  // The mode is set by chmod afterwards because the umask trims the one given at creation: 0777
  // under a umask of 022 becomes 0755.
  std::filesystem::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_EQ(SingleInstance::privateFolder(open), "") << "others may write into it";

  // 0750 lets the group read and search but not write, so this case turns on readability alone.
  const auto readable = dir / "readable";
  std::filesystem::create_directory(readable);
  ::chmod(readable.c_str(), 0750);
  EXPECT_EQ(SingleInstance::privateFolder(readable), "") << "others may look into it";

  // The target is the folder accepted above, so only the link itself can cause the refusal.
  const auto link = dir / "link";
  std::filesystem::create_directory_symlink(made, link);
  EXPECT_EQ(SingleInstance::privateFolder(link), "") << "a link can be pointed anywhere";

  const auto file = dir / "file";
  dir.write("file", "");
  EXPECT_EQ(SingleInstance::privateFolder(file), "");

  EXPECT_EQ(SingleInstance::privateFolder((dir / "missing" / "deeper").string()), "");

  // Owned by someone else. Only a process that may give files away can plant
  // one here; the tests run as root, as on the build machine.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const auto foreign = dir / "foreign";
    // Mode 0700 is the accepted one, which leaves the owner as the only ground for refusal.
    std::filesystem::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(SingleInstance::privateFolder(foreign), "") << "another user's";
  }
}

// The empty string is what privateFolder returns on refusal. Given it, both instances acquire, so
// neither start blocks the other.
TEST(SingleInstance, WithoutASafeFolderEveryStartRunsAsTheFirst) {
  SingleInstance first("");
  SingleInstance second("");
  EXPECT_TRUE(first.acquire());
  EXPECT_TRUE(second.acquire());
}

TEST(SingleInstance, ALaterStartIsToldTheAddressTheFirstAnnounced) {
  TempDir dir;
  SingleInstance first(dir.path().string());
  ASSERT_TRUE(first.acquire());
  std::vector<std::vector<std::string>> handed;
  std::mutex mutex;
  first.listen([&](const std::vector<std::string>& args) {
    std::lock_guard lock(mutex);
    handed.push_back(args);
  });

  // Nothing is announced yet, so the answer is an optional holding an empty string. That differs
  // from std::nullopt, which stands for no answer at all.
  SingleInstance early(dir.path().string());
  EXPECT_FALSE(early.acquire());
  EXPECT_EQ(early.handOver({"a"}), std::optional<std::string>(""));

  first.announce("http://127.0.0.1:47831/session/abc");
  SingleInstance later(dir.path().string());
  EXPECT_FALSE(later.acquire());
  EXPECT_EQ(later.handOver({"b", "c"}), std::optional<std::string>("http://127.0.0.1:47831/session/abc"));

  EXPECT_EQ(kelvo::shell::secondStartLine(std::string("http://127.0.0.1:1/session/x")),
            "kelvo is already running at http://127.0.0.1:1/session/x");
  EXPECT_EQ(kelvo::shell::secondStartLine(std::nullopt),
            "kelvo is already running but did not answer; nothing was started");
}

}  // namespace
