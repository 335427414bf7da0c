// The yt-dlp updater against a release channel on 127.0.0.1, with real
// zipapps run by the real python3.
#include <gtest/gtest.h>
#include <sys/file.h>

#include "log/log.h"
#include "release_channel_fixture.h"
#include "ytdlp_update/tool_updater.h"
#include "ytdlp_update/version_order.h"

namespace kelvo::ytdlp_update {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The updater tests pair a tool folder with a local release server, run a check at a chosen
// instant, and then judge the outcome, the files left in the folder, the log and the requests the
// server saw. The time is passed in, so a day goes by without waiting, and this fixed instant is
// the base for all such offsets. The last two tests feed text straight to the checksum and version
// functions, without server or folder.
const std::chrono::system_clock::time_point kMonday = std::chrono::system_clock::time_point(1'800'000'000s);

// A tool folder holding an installed yt-dlp, with the log written into it.
class ToolFolder {
 public:
  // The file is made executable because it is started by its own path. The log goes into the same
  // folder, where logLines() reads it and names() leaves it out.
  explicit ToolFolder(const std::string& installed) {
    writeFile(tool(), installed, 0755);
    log::open(dir_.path().string());
  }
  std::string tool() const { return (dir_ / "ytdlp").string(); }
  std::string read(const std::string& name) const { return readFile(dir_ / name); }
  std::vector<std::string> names() const { return folderNames(dir_.path()); }
  // Counts matching lines, not occurrences, by adding each comparison as 0 or 1. A missing log
  // reads as empty text and gives 0.
  int logLines(const std::string& containing) const {
    std::istringstream lines(read("logs.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find(containing) != std::string::npos;
    return count;
  }

 private:
  TempDir dir_;
};

TEST(ToolUpdater, InstallsANewerReleaseKeepsThePreviousAndWaitsADay) {
  const std::string old = zipappOfVersion("2023.03.04");
  const std::string fresh = zipappOfVersion("2024.12.13.1");
  ReleaseServer server;
  server.publish(fresh);
  const ToolFolder folder(old);
  ToolUpdater updater(folder.tool(), server.channel());

  const Report report = updater.checkIfDue(kMonday);
  ASSERT_EQ(report.outcome, Outcome::installed) << report.detail;
  EXPECT_EQ(report.version, "2024.12.13.1");
  EXPECT_EQ(folder.read("ytdlp"), fresh);
  // The replaced file is kept byte for byte, which is what a later check can go back to.
  EXPECT_EQ(folder.read("ytdlp.previous"), old);
  EXPECT_EQ(run(quoted(folder.tool()) + " --version"), "2024.12.13.1\n");
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"ytdlp", "ytdlp.last-check", "ytdlp.previous"}));
  EXPECT_EQ(folder.logLines("yt-dlp updated to 2024.12.13.1"), 1);
  // Taken as a baseline, so the checks below count only later requests, however many the
  // installation needed.
  const auto asked = server.requests().size();

  // Within the day nothing is asked; a day later only the checksum list is.
  EXPECT_EQ(updater.checkIfDue(kMonday + 23h + 59min).outcome, Outcome::notDue);
  EXPECT_EQ(server.requests().size(), asked);
  // Exactly 24 hours counts as due; one minute less did not.
  EXPECT_EQ(updater.checkIfDue(kMonday + 24h).outcome, Outcome::upToDate);
  EXPECT_EQ(server.requests().back(), "/latest/SHA2-256SUMS");
  // One request more means the release itself was not fetched. The list holds digests and no
  // versions, so a digest equal to the installed file's is enough to be up to date.
  EXPECT_EQ(server.requests().size(), asked + 1);
  EXPECT_EQ(folder.read("ytdlp"), fresh);
}

// Each case breaks one condition of an installation: the digest, the transfer, the trial run, the
// version output or the checksum list.
TEST(ToolUpdater, RefusedReleasesChangeNothingAndAreLoggedOnce) {
  const std::string old = zipappOfVersion("2023.03.04");
  const std::string fresh = zipappOfVersion("2024.12.13");
  struct Case {
    const char* name;
    std::function<void(ReleaseServer&)> arrange;
  };
  const std::vector<Case> cases = {
      {"wrong checksum", [&](ReleaseServer& s) { s.publish(fresh, sha256Hex(fresh + "x")); }},
      {"truncated download", [&](ReleaseServer& s) { s.publish(fresh); s.cutShort("yt-dlp"); }},
      {"fails its smoke run", [&](ReleaseServer& s) {
         // The digest published for this zipapp is correct, so it passes the checksum and fails
         // only when run, with exit code 1.
         s.publish(makeZipapp("import sys\nprint('Traceback: broken')\nsys.exit(1)\n"));
       }},
      {"prints no version", [&](ReleaseServer& s) { s.publish(makeZipapp("print('hello')\n")); }},
      {"not a program", [&](ReleaseServer& s) { s.publish("<html>an error page</html>"); }},
      {"no checksum listed", [&](ReleaseServer& s) {
         s.put("yt-dlp", fresh);
         // The digest is the right one but stands under another name, so it must not be used for
         // yt-dlp.
         s.put("SHA2-256SUMS", sha256Hex(fresh) + "  yt-dlp_linux\n");
       }},
      {"no checksum list", [&](ReleaseServer& s) { s.put("yt-dlp", fresh); }},
  };
  for (const auto& c : cases) {
    // A fresh server and folder for each case keep an earlier case's files, log lines and check
    // time from affecting the next.
    ReleaseServer server;
    c.arrange(server);
    const ToolFolder folder(old);
    const Report report = ToolUpdater(folder.tool(), server.channel()).checkIfDue(kMonday);
    EXPECT_EQ(report.outcome, Outcome::failed) << c.name;
    EXPECT_EQ(folder.read("ytdlp"), old) << c.name;
    // Beyond the untouched tool there is no partial download, no previous file and no recorded
    // check time, so a refused release does not start the one-day wait.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"ytdlp"}) << c.name;
    EXPECT_EQ(folder.logLines("yt-dlp update check failed"), 1) << c.name << ": " << report.detail;
  }
}

TEST(ToolUpdater, AnUnreachableChannelChangesNothingAndIsTriedAgainNextTime) {
  const std::string old = zipappOfVersion("2023.03.04");
  std::string channel;
  {
    // The server lives just long enough to be given a real port. Leaving the block stops it, so a
    // connection to that address is refused.
    ReleaseServer gone;
    channel = gone.channel();
  }  // nothing listens on its port any more
  const ToolFolder folder(old);
  ToolUpdater updater(folder.tool(), channel);
  const Report report = updater.checkIfDue(kMonday);
  EXPECT_EQ(report.outcome, Outcome::failed);
  // The message names the checksum list, the file whose request failed.
  EXPECT_NE(report.detail.find("SHA2-256SUMS"), std::string::npos) << report.detail;
  EXPECT_EQ(folder.read("ytdlp"), old);
  EXPECT_EQ(folder.names(), std::vector<std::string>{"ytdlp"});
  EXPECT_EQ(folder.logLines("yt-dlp update check failed"), 1);
  // No time was recorded, so the next start checks again.
  EXPECT_EQ(updater.checkIfDue(kMonday + 1min).outcome, Outcome::failed);
}

TEST(ToolUpdater, NeverGoesBackToAnOlderOrTheSameVersion) {
  for (const std::string offered : {"2022.11.11", "2023.03.04"}) {
    ReleaseServer server;
    // The extra build text changes the bytes, so even the equal version has a different digest and
    // the decision has to rest on the version number.
    server.publish(zipappOfVersion(offered, "another build"));
    const std::string installed = zipappOfVersion("2023.03.04");
    const ToolFolder folder(installed);
    EXPECT_EQ(ToolUpdater(folder.tool(), server.channel()).checkIfDue(kMonday).outcome, Outcome::upToDate) << offered;
    EXPECT_EQ(folder.read("ytdlp"), installed);
    // Finding nothing newer is a completed check, so its time is recorded. No previous file
    // appears because nothing was replaced.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"ytdlp", "ytdlp.last-check"}));
  }
}

TEST(ToolUpdater, GoesBackToThePreviousFileWhenTheUpdatedOneStopsWorking) {
  const std::string old = zipappOfVersion("2023.03.04");
  ReleaseServer server;
  server.publish(zipappOfVersion("2024.12.13"));
  const ToolFolder folder(old);
  ToolUpdater updater(folder.tool(), server.channel());
  // The rest depends on this installation, since it creates the previous file that is restored
  // later.
  ASSERT_EQ(updater.checkNow().outcome, Outcome::installed);

  // The new file breaks later (say python3 changed under it).
  writeFile(folder.tool(), makeZipapp("import sys\nsys.exit(1)\n"), 0755);
  const Report report = updater.checkIfDue(kMonday + 48h);
  // The server still offers a working 2024.12.13, yet this check ends with the old file restored
  // and not with a new installation.
  EXPECT_EQ(report.outcome, Outcome::restored) << report.detail;
  EXPECT_EQ(report.version, "2023.03.04");
  EXPECT_EQ(folder.read("ytdlp"), old);
  EXPECT_EQ(folder.logLines("yt-dlp went back to 2023.03.04"), 1);
}

TEST(ToolUpdater, OneCheckAtATimePerTool) {
  ReleaseServer server;
  server.publish(zipappOfVersion("2024.12.13"));
  const ToolFolder folder(zipappOfVersion("2023.03.04"));
  // Another process holds the check's lock.
  const int other = ::open(toolFiles(folder.tool()).lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // An flock lock belongs to the open file description, so a second open of the same file
  // conflicts even within one process. That lets this descriptor play the other process.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  // The check must return at once: the lock is released further down on this same thread, so
  // waiting for it would hang the test.
  EXPECT_EQ(ToolUpdater(folder.tool(), server.channel()).checkIfDue(kMonday).outcome, Outcome::busy);
  // The lock is taken before the channel is contacted, so a busy check sends nothing.
  EXPECT_TRUE(server.requests().empty());
  ::close(other);
  // Closing the descriptor released the lock. The same instant is still due, which shows that the
  // busy check recorded no time.
  EXPECT_EQ(ToolUpdater(folder.tool(), server.channel()).checkIfDue(kMonday).outcome, Outcome::installed);
}

TEST(ToolUpdater, LeftoverDownloadsOfAnEndedProcessAreCleared) {
  ReleaseServer server;
  const std::string installed = zipappOfVersion("2023.03.04");
  // Offering the installed file itself means no download takes place, so the leftover has to be
  // cleared even by a check that installs nothing.
  server.publish(installed);
  const ToolFolder folder(installed);
  writeFile(toolFiles(folder.tool()).downloadPrefix + "99999", "half a zipapp");
  EXPECT_EQ(ToolUpdater(folder.tool(), server.channel()).checkIfDue(kMonday).outcome, Outcome::upToDate);
  EXPECT_EQ(folder.names(), (std::vector<std::string>{"ytdlp", "ytdlp.last-check"}));
}

TEST(ChecksumList, FindsTheDigestOfOneFile) {
  // One digest ends in a capital B to show that the result comes back in lower case; another is
  // one digit short of the required 64.
  const std::string a(64, 'a'), b = std::string(63, 'b') + "B", shortDigest(63, 'c');
  struct Case {
    std::string list;
    std::optional<std::string> expected;
  };
  // Accepted are two blanks or a blank and an asterisk before the name, a carriage return at the
  // line's end, and a last line without a line break. A longer name such as yt-dlp.exe is no
  // match, and a digest that is too short or holds a non-hex letter such as g yields nothing.
  const std::vector<Case> cases = {
      {a + "  yt-dlp\n", a},
      {a + "  yt-dlp.exe\n" + b + "  yt-dlp\r\n", std::string(63, 'b') + "b"},
      {a + " *yt-dlp", a},
      {a + "  yt-dlp_linux\n", std::nullopt},
      {shortDigest + "  yt-dlp\n", std::nullopt},
      {std::string(64, 'g') + "  yt-dlp\n", std::nullopt},
      {"", std::nullopt},
      {"yt-dlp\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(checksumFor(c.list, "yt-dlp"), c.expected) << c.list;
}

TEST(VersionOrder, ComparesPartByPart) {
  EXPECT_EQ(versionNumbers("2024.12.13.1"), (std::vector<unsigned long>{2024, 12, 13, 1}));
  // Empty parts, a trailing dot, letters and suffixes make the whole text invalid. The last entry
  // has 23 digits and does not fit an unsigned long.
  for (const char* bad : {"", "2024..1", "2024.12.", "v2024", "2024.12.13-dev", "1.x", "99999999999999999999999"}) {
    EXPECT_FALSE(versionNumbers(bad)) << bad;
  }
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Parts compare as numbers, so 10 is above 9 although it sorts lower as text. A missing part
  // counts as zero: 2024.12.13 is below 2024.12.13.1, while 2024.1 equals 2024.1.0.
  for (const Case& c : std::vector<Case>{{"2023.03.04", "2024.01.01", -1},
                                          {"2024.10.7", "2024.9.30", 1},
                                          {"2024.12.13", "2024.12.13.1", -1},
                                          {"2024.1", "2024.1.0", 0}}) {
    EXPECT_EQ(compareVersions(*versionNumbers(c.a), *versionNumbers(c.b)), c.order) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace kelvo::ytdlp_update
