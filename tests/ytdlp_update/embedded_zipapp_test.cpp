// The yt-dlp the program carries: a zipapp that needs python3 and nothing
// else, probing a link served on 127.0.0.1 through the real program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/media_support.h"
#include "release_channel_fixture.h"
#include "support/running_program.h"
#include "ytdlp_update/version_order.h"

namespace kelvo::ytdlp_update {
namespace {

using namespace testing;

const fs::path kStagedTool = fs::path(KELVO_BINARY).parent_path() / "asset-root" / "assets" / "ytdlp";

// A folder for PATH holding python3 and nothing else (no yt-dlp, no ffmpeg).
fs::path pythonOnlyPath(const TempDir& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const std::string found = run("command -v python3");
  fs::create_symlink(fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : found.substr(0, found.find('\n')),
                     bin / "python3");
  return bin;
}

TEST(EmbeddedYtdlp, IsAZipappThatRunsOnPython3Alone) {
  const std::string tool = readFile(kStagedTool);
  ASSERT_TRUE(tool.starts_with("#!/usr/bin/env python3\nPK")) << tool.substr(0, 40);
  const TempDir dir;
  const std::string path = pythonOnlyPath(dir).string();
  const std::string version = run("env -i PATH=" + quoted(path) + " " + quoted(kStagedTool.string()) + " --version");
  EXPECT_TRUE(versionNumbers(version.substr(0, version.find('\n')))) << version;
  // Without the site folders the system's yt_dlp package cannot be imported:
  // the zipapp brings its own.
  EXPECT_EQ(run("env -i PATH=" + quoted(path) + " python3 -S " + quoted(kStagedTool.string()) + " --version"), version);
}

// Compiling yt-dlp's modules at every start took most of its start-up time.
TEST(EmbeddedYtdlp, CarriesItsModulesCompiledAndPython3LoadsThem) {
  const std::string listing = run("python3 -c " +
                                  quoted("import sys, zipfile\n"
                                         "names = set(zipfile.ZipFile(sys.argv[1]).namelist())\n"
                                         "sources = [n for n in names if n.endswith('.py') and n != '__main__.py']\n"
                                         "print(len(sources), sum(n + 'c' in names for n in sources))") +
                                  " " + quoted(kStagedTool.string()));
  int sources = 0;
  int compiled = 0;
  ASSERT_EQ(std::sscanf(listing.c_str(), "%d %d", &sources, &compiled), 2) << listing;
  EXPECT_GT(sources, 100);
  EXPECT_EQ(compiled, sources);
  // Code compiled from a source in the zip names the zip's path; code from the
  // shipped bytecode names the module's path inside it.
  const TempDir dir;
  const std::string loaded = run("env -i PATH=" + quoted(pythonOnlyPath(dir).string()) + " python3 -S -c " +
                                 quoted("import sys\nsys.path.insert(0, sys.argv[1])\nfrom yt_dlp.YoutubeDL import YoutubeDL\n"
                                        "print(YoutubeDL.__init__.__code__.co_filename)") +
                                 " " + quoted(kStagedTool.string()));
  EXPECT_EQ(loaded, "yt_dlp/YoutubeDL.py\n");
}

TEST(EmbeddedYtdlp, TheProgramProbesALocalLinkThroughIt) {
  mediatest::FixtureServer server;
  server.serve("video.mp4", mediatest::fixtures().mp4);
  const std::string link = server.url("/files/video.mp4");
  const TempDir bin;
  kelvo::testing::RunningProgram probing({{"PATH", pythonOnlyPath(bin).string()}});

  const std::string call = nlohmann::json{{"method", "ParseYoutuVideo"}, {"args", {link}}}.dump();
  std::string result;
  // The first moments after start may come before the tool is written out.
  for (int attempt = 0; attempt < 100 && result.empty(); ++attempt) {
    const auto reply = probing.call(call);
    ASSERT_TRUE(reply && reply->status == 200);
    result = nlohmann::json::parse(reply->body)["result"].get<std::string>();
    if (result.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto line = result.find("{\"id\"");
  ASSERT_NE(line, std::string::npos) << result;
  const auto video = nlohmann::json::parse(result.substr(line, result.find('\n', line) - line));
  EXPECT_EQ(video.value("webpage_url", ""), link);
  EXPECT_EQ(video.value("extractor", ""), "generic");
  EXPECT_EQ(video.value("ext", ""), "mp4");
}

}  // namespace
}  // namespace kelvo::ytdlp_update
