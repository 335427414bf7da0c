// FileToBase64 and the desktop opener.
#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/file_to_base64.h"
#include "media_support.h"
#include "shell/opener.h"

namespace kelvo::media {
namespace {

using namespace std::chrono_literals;
using mediatest::TempDir;

// The reference encoding of the system's base64 tool.
std::string runCommandBase64(const std::string& content, const TempDir& dir) {
  mediatest::writeFile(dir / "reference", content);
  // The -w0 option turns line wrapping off, so the output is one line without a newline and can be
  // compared as it is.
  std::string text = mediatest::runCommand("base64 -w0 " + mediatest::quoted(dir / "reference"));
  return text;
}

TEST(FileToBase64, EncodesTheWholeFileWithItsPadding) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string data;
  };
  std::string large;
  // The 5000 bytes cover every byte value. As 1024 is not a multiple of 3, encoding each piece on
  // its own would put padding in the middle of the text.
  for (int i = 0; i < 5000; ++i) large += static_cast<char>(i % 256);  // crosses the 1024-byte pieces
  // One, two and three bytes give two, one and no padding signs. The explicit length of 4 keeps
  // the leading zero byte, which would otherwise end the string.
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\0\xff\xfe\x01", 4), "AP/+AQ=="},
      {large, runCommandBase64(large, dir)},
  };
  for (const auto& c : cases) {
    mediatest::writeFile(dir / "f", c.content);
    EXPECT_EQ(fileToBase64(dir / "f", "k"), R"({"data":")" + c.data + R"(","key":"k"})") << c.content.size();
  }
}

TEST(FileToBase64, HandsTheKeyBackWithHtmlCharactersEscaped) {
  TempDir dir;
  mediatest::writeFile(dir / "f", "abc");
  EXPECT_EQ(fileToBase64(dir / "f", "<a href=\"x\">&</a>"),
            R"({"data":"YWJj","key":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})");
}

TEST(FileToBase64, AnUnreadableFileGivesEmptyText) {
  TempDir dir;
  EXPECT_EQ(fileToBase64(dir / "missing", "k"), "");
  EXPECT_EQ(fileToBase64(dir.path().string(), "k"), "");  // a folder opens but cannot be read
}

TEST(Opener, StartsTheDesktopOpenerOnTheFolderWithoutWaitingAndReapsIt) {
  TempDir dir;
  const std::string go = dir / "go";
  const std::string seen = dir / "seen";
  // The fake opener waits until the test lets it go: a caller that waited for it would never return.
  mediatest::writeFile(dir / "xdg-open",
                       "#!/bin/bash\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\n"
                       "printf '%s|%s\\n' \"$$\" \"$*\" > '" + seen + ".part'; mv '" + seen + ".part' '" + seen + "'\n",
                       0755);
  const std::string oldPath = std::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":" + oldPath).c_str(), 1);
  // The fake opener is found because its folder stands first in PATH, which is put back right
  // after the call.
  shell::openInFileBrowser("/home/someone/Downloads");
  ::setenv("PATH", oldPath.c_str(), 1);

  // Released only after the call has returned, which is what proves that the call did not wait.
  mediatest::writeFile(go, "");
  // Waits at most 400 * 25 ms, or 10 seconds. The script renames a finished file to this name, so
  // a half-written line is never read.
  for (int i = 0; i < 400 && !std::filesystem::exists(seen); ++i) std::this_thread::sleep_for(25ms);
  const std::string line = mediatest::readFile(seen);
  ASSERT_FALSE(line.empty());
  const std::size_t bar = line.find('|');
  EXPECT_EQ(line.substr(bar + 1), "/home/someone/Downloads\n");
  // The line is the process id, a bar and the arguments. A process that has ended keeps its /proc
  // entry until its parent collects it, so the entry must disappear.
  const std::string proc = "/proc/" + line.substr(0, bar);
  for (int i = 0; i < 400 && std::filesystem::exists(proc); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(std::filesystem::exists(proc)) << "the opener was left as a zombie";
}

}  // namespace
}  // namespace kelvo::media
