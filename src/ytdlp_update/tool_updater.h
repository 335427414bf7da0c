#pragma once
// Keeps one yt-dlp file current from a release channel: a folder URL holding
// the newest release's zipapp ("yt-dlp") and its checksum list ("SHA2-256SUMS"),
// as yt-dlp's own latest-release download address does.
//
// A check reads the checksum list; when the listed digest differs from the
// installed file's, it downloads the zipapp beside the tool, verifies the
// digest, runs the download with "--version", and only then renames it over
// the tool (one atomic step, so a probe starting at that moment runs either
// the old file or the new one). The file it replaced stays beside it as
// "<tool>.previous", to go back to if the new one stops working. A check that
// fails anywhere leaves the tool and its folder as they were and writes one
// log line.
//
// The program uses it for the tool it provisions; the service uses the same
// class for its own yt-dlp, with its own path and channel.
#include <chrono>
#include <cstdint>
#include <string>

namespace kelvo::ytdlp_update {

struct UpdaterOptions {
  std::string releaseFile = "yt-dlp";
  std::string checksumFile = "SHA2-256SUMS";
  std::chrono::seconds smokeTimeLimit{120};
  std::int64_t maxReleaseBytes = std::int64_t{256} << 20;
  long connectTimeoutSeconds = 20;
  long stallSeconds = 60;  // a transfer slower than 1 byte/s for this long fails
  std::chrono::hours checkInterval{24};
};

enum class Outcome {
  notDue,    // checked less than a day ago
  busy,      // another check of the same tool is under way (in any process)
  upToDate,  // the channel holds the installed file, or no newer version
  installed,
  restored,  // the installed file stopped working; the previous one is back
  failed,    // nothing changed
};

struct Report {
  Outcome outcome = Outcome::failed;
  std::string version;  // the installed version after an install or restore
  std::string detail;   // why a check failed
};

// The files the updater keeps beside the tool.
struct ToolFiles {
  std::string tool;
  std::string previous;   // the file an update replaced
  std::string lastCheck;  // when the last complete check ran (seconds since 1970, decimal)
  std::string lock;       // held while a check runs
  std::string downloadPrefix;  // a download in progress: prefix + process id
};
ToolFiles toolFiles(const std::string& tool);

class ToolUpdater {
 public:
  ToolUpdater(std::string tool, std::string channel, UpdaterOptions options = {});

  // One check now, however recent the last one.
  Report checkNow();
  // A check unless the last complete one was less than `checkInterval` before
  // `now`. A failed check records no time, so the next start tries again.
  Report checkIfDue(std::chrono::system_clock::time_point now);

  // Puts "<tool>.previous" back in the tool's place. Returns "" or the reason it could not.
  std::string restorePrevious();

 private:
  Report checkLocked();
  Report installFromChannel();
  std::string fileUrl(const std::string& name) const;

  ToolFiles files_;
  std::string channel_;
  UpdaterOptions options_;
};

// Names what a check did, for the log.
std::string describe(const Report& report);

// Checks in the background, at most once a day, and returns at once. Does
// nothing when `tool` is empty (no yt-dlp was provisioned).
void startDailyCheck(std::string tool, std::string channel);

}  // namespace kelvo::ytdlp_update
