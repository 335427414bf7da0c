// Tool provisioning from an asset set made in the test, into a TMPDIR of the
// test's own. The fatal cases run in a child process.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "media/tools.h"
#include "media_support.h"

namespace kelvo::media {
namespace {

using mediatest::TempDir;
using Files = std::map<std::string, std::string_view>;

class TmpdirScope {
 public:
  explicit TmpdirScope(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    if (value) {
      ::setenv("TMPDIR", value, 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpdirScope() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

mode_t modeOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

const std::map<std::string, std::string_view> kTools = {
    {"assets/ffmpeg", "ffmpeg bytes"},
    {"assets/ytdlp", "ytdlp bytes"},
    {"frontend/dist/index.html", "<html></html>"},
};

TEST(ToolDirectory, IsTmpdirOrElseSlashTmp) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, "/tmp"}, {"", "/tmp"}, {"/var/folders/x/T/", "/var/folders/x/T/"}};
  for (const auto& [value, expected] : cases) {
    TmpdirScope scope(value);
    EXPECT_EQ(toolDirectory(), expected) << (value ? value : "unset");
  }
}

TEST(Provisioning, WritesBothToolsExecutableAndPublishesTheirPaths) {
  TempDir dir;
  TmpdirScope scope((dir.path().string() + "/").c_str());  // a trailing "/" gives no double separator
  ToolSlots slots;
  provisionTools(assets::AssetSet(kTools), slots);

  EXPECT_EQ(slots.ffmpeg.get(), dir / "ffmpeg");
  EXPECT_EQ(slots.ytdlp.get(), dir / "ytdlp");
  EXPECT_EQ(mediatest::readFile(dir / "ffmpeg"), "ffmpeg bytes");
  EXPECT_EQ(mediatest::readFile(dir / "ytdlp"), "ytdlp bytes");
  EXPECT_EQ(modeOf(dir / "ffmpeg"), 0755u);
  EXPECT_EQ(modeOf(dir / "ytdlp"), 0755u);
  // Nothing but the two tools is left behind: no half-written names.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "ytdlp"}));
}

TEST(Provisioning, KeepsAnExistingToolUnchangedAndStillPublishesIt) {
  TempDir dir;
  TmpdirScope scope(dir.path().c_str());
  mediatest::writeFile(dir / "ffmpeg", "an older release", 0600);
  ToolSlots slots;
  provisionTools(assets::AssetSet(kTools), slots);
  EXPECT_EQ(slots.ffmpeg.get(), dir / "ffmpeg");
  EXPECT_EQ(mediatest::readFile(dir / "ffmpeg"), "an older release");
  EXPECT_EQ(modeOf(dir / "ffmpeg"), 0600u);
  EXPECT_EQ(mediatest::readFile(dir / "ytdlp"), "ytdlp bytes");
}

TEST(Provisioning, APathNamingBothToolsCountsAsFfmpegAndEachPathIsPublishedOnce) {
  TempDir dir;
  TmpdirScope scope(dir.path().c_str());
  const std::map<std::string, std::string_view> files = {
      {"assets/ffmpeg", "first"}, {"assets/ffmpeg-ytdlp.txt", "second"}, {"assets/ytdlp", "y"}};
  ToolSlots slots;
  provisionTools(assets::AssetSet(files), slots);
  EXPECT_EQ(mediatest::readFile(dir / "ffmpeg"), "first");
  EXPECT_EQ(slots.ffmpeg.get(), dir / "ffmpeg");
  EXPECT_EQ(slots.ytdlp.get(), dir / "ytdlp");
}

TEST(Provisioning, AnAssetSetWithoutToolsPublishesNothing) {
  TempDir dir;
  TmpdirScope scope(dir.path().c_str());
  ToolSlots slots;
  provisionTools(assets::AssetSet(Files{{"frontend/dist/index.html", "x"}}), slots);
  EXPECT_EQ(slots.ffmpeg.get(), "");
  EXPECT_EQ(slots.ytdlp.get(), "");
}

TEST(IsFileExist, IsTrueOnlyWhenTheStatusCanBeRead) {
  TempDir dir;
  mediatest::writeFile(dir / "f", "x", 0000);
  EXPECT_TRUE(IsFileExist(dir / "f"));
  EXPECT_TRUE(IsFileExist(dir.path().string()));
  EXPECT_FALSE(IsFileExist(dir / "missing"));
  EXPECT_FALSE(IsFileExist(dir / "f/below-a-file"));
}

// Local date and time, a blank, the message with the error right after its colon.
constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST(ProvisioningDeathTest, AnUnwritableToolDirectoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  mediatest::writeFile(dir / "a-file", "x");
  TmpdirScope scope((dir / "a-file/sub").c_str());  // no folder can be made below a file, not even by root
  EXPECT_EXIT(
      {
        ToolSlots slots;
        provisionTools(assets::AssetSet(kTools), slots);
      },
      ::testing::ExitedWithCode(1), std::string(kStamp) + "Error writing to file:open .*a-file/sub/ffmpeg\\.partial-[0-9]+: Not a directory\n$");
}

TEST(ProvisioningDeathTest, AToolThatIsADirectoryOfTheAssetSetEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  TmpdirScope scope(dir.path().c_str());
  EXPECT_EXIT(
      {
        ToolSlots slots;
        provisionTools(assets::AssetSet(Files{{"assets/ffmpeg/bin/ffmpeg", "x"}}), slots);
      },
      ::testing::ExitedWithCode(1), std::string(kStamp) + "Error reading embedded file:open assets/ffmpeg: .*\n$");
}

}  // namespace
}  // namespace kelvo::media
