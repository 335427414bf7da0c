// Cancelling running jobs through the bound methods, with the real FFmpeg
// reading from an HTTP server on 127.0.0.1: every kind of job, cancelled in the
// middle of its run and at any moment around its own end.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "app/app.h"
#include "assets/asset_set.h"
#include "config/config.h"
#include "media/media_support.h"
#include "media/running_jobs.h"
#include "media/tools.h"
#include "util/posix_io.h"

namespace kelvo::media {
namespace {

using mediatest::EventLog;
using mediatest::FixtureServer;
using mediatest::installedFfmpeg;
using mediatest::Payload;

std::string jobId() {
  static int counter = 0;
  return "9" + std::to_string(::getpid()) + std::to_string(++counter);
}

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  std::string name;
};

// The process table as /proc shows it now.
std::vector<ProcessEntry> processTable() {
  std::vector<ProcessEntry> table;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = mediatest::readFile(entry.path().string() + "/stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;  // gone meanwhile
    ProcessEntry process;
    process.pid = std::stoi(name);
    process.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    rest >> state >> process.parent >> process.group;
    table.push_back(process);
  }
  return table;
}

// The process groups of this test program's children: each FFmpeg leads one.
std::set<pid_t> childGroups() {
  std::set<pid_t> groups;
  for (const auto& process : processTable()) {
    if (process.parent == ::getpid()) groups.insert(process.group);
  }
  return groups;
}

std::vector<ProcessEntry> membersOf(const std::set<pid_t>& groups) {
  std::vector<ProcessEntry> members;
  for (const auto& process : processTable()) {
    if (groups.contains(process.group)) members.push_back(process);
  }
  return members;
}

// Files in the download folder that belong to the job (the final name, the
// temporary one beside it, the direct download's ".tmp").
std::vector<std::string> filesOf(const std::string& id) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(mediatest::downloadDir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(id + "_")) files.push_back(name);
  }
  return files;
}

// A local file that stops arriving: a named pipe fed with the first 40 % of a
// file, then held open and silent, as a file on a share that stopped answering.
class StalledPipe {
 public:
  StalledPipe(const std::string& path, const std::string& source)
      : path_(makeFifo(path)), writer_([this, content = mediatest::readFile(source)](std::stop_token stop) {
          int fd = -1;
          while (!stop.stop_requested() && (fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no reader yet
          }
          if (fd < 0) return;
          ::fcntl(fd, F_SETFL, 0);
          const std::size_t cutAt = content.size() * 2 / 5;
          if (util::writeAll(fd, std::string_view(content).substr(0, cutAt))) {
            std::unique_lock lock(mutex_);
            stalled_ = true;
            released_.wait(lock, stop, [] { return false; });
          }
          ::close(fd);
        }) {}

  const std::string& path() const { return path_; }
  bool stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
  }

 private:
  static std::string makeFifo(const std::string& path) {
    ::mkfifo(path.c_str(), 0600);
    return path;
  }

  std::string path_;
  mutable std::mutex mutex_;
  std::condition_variable_any released_;
  bool stalled_ = false;
  std::jthread writer_;  // last: stopped and joined first
};

std::vector<Payload> finals(const std::vector<Payload>& events, const std::string& id) {
  std::vector<Payload> out;
  for (const auto& event : events) {
    if (event.json.value("jobId", "") == id && event.method() != "progress") out.push_back(event);
  }
  return out;
}

// Waits (with a generous bound) until no job is listed as running: by then
// every event of the jobs has been emitted.
void waitUntilNoJobRuns() {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (runningJobs().count() != 0 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(runningJobs().count(), 0u) << "a job did not end";
}

// Where one run of a job reads from: the HTTP server, and for a conversion,
// which reads local files only, the fixture itself or a stalled named pipe.
// A stalled source falls silent 40 % of the way and stays so until the sources
// go: only a cancel ends a job reading it.
struct Sources {
  Sources() {
    server.serve("video.mp4", mediatest::fixtures().mp4);
    server.serve("audio.m4a", mediatest::fixtures().m4a);
  }
  FixtureServer server;
  std::optional<StalledPipe> pipe;
  std::string url(const std::string& name, bool stalled) const {
    return server.url((stalled ? "/stallfile/" : "/files/") + name);
  }
  bool stalled() const { return server.stalled() > 0 || (pipe && pipe->stalled()); }
};

// While it lives, joins started are read by FFmpeg from their sources, as
// before inputs were fetched first (the bound methods read the setting when called).
class ReadByFfmpeg {
 public:
  ReadByFfmpeg() { config::SetConfig("fetch_inputs_first", "0"); }
  ~ReadByFfmpeg() { config::SetConfig("fetch_inputs_first", ""); }
  ReadByFfmpeg(const ReadByFfmpeg&) = delete;
  ReadByFfmpeg& operator=(const ReadByFfmpeg&) = delete;
};

// One kind of job: how the page starts it through the bound methods, under
// which key it is cancelled, and on which event it reports.
struct JobKind {
  const char* name;
  const char* event;
  const char* key;  // "" for a conversion
  // Whether FFmpeg runs while the source is held: not while a join's inputs are fetched first.
  bool runsFfmpeg;
  // Starts the job reading from stalled sources, or from ones that send all at once.
  std::function<void(const app::App&, Sources& sources, const std::string& id, bool stalled)> start;
};

const std::vector<JobKind>& jobKinds() {
  static const std::vector<JobKind> kinds = {
      {"stream download", "DOWNLOAD_EVENT", "720p", false,
       [](const app::App& app, Sources& sources, const std::string& id, bool stalled) {
         EXPECT_EQ(app.DownloadVideo(id, "720p", sources.url("video.mp4", stalled)), "success");
       }},
      {"stream download read by FFmpeg", "DOWNLOAD_EVENT", "720p", true,
       [](const app::App& app, Sources& sources, const std::string& id, bool stalled) {
         const ReadByFfmpeg setting;
         EXPECT_EQ(app.DownloadVideo(id, "720p", sources.url("video.mp4", stalled)), "success");
       }},
      {"local merge", "DOWNLOAD_EVENT", "1080p", false,
       [](const app::App& app, Sources& sources, const std::string& id, bool stalled) {
         EXPECT_EQ(app.MergeVideo(id, "1080p", sources.url("video.mp4", stalled), sources.url("audio.m4a", stalled),
                                  "https://www.youtube.com/"),
                   "success");
       }},
      {"local merge read by FFmpeg", "DOWNLOAD_EVENT", "1080p", true,
       [](const app::App& app, Sources& sources, const std::string& id, bool stalled) {
         const ReadByFfmpeg setting;
         EXPECT_EQ(app.MergeVideo(id, "1080p", sources.url("video.mp4", stalled), sources.url("audio.m4a", stalled),
                                  "https://www.youtube.com/"),
                   "success");
       }},
      {"merge of chosen streams", "DOWNLOAD_EVENT", "480p", false,
       [](const app::App& app, Sources& sources, const std::string& id, bool stalled) {
         EXPECT_EQ(app.MergeStreams(id, "480p", sources.url("video.mp4", stalled), sources.url("audio.m4a", stalled), "",
                                    "0", "0"),
                   "success");
       }},
      {"conversion", "CONVERT_EVENT", "", true,
       [](const app::App& app, Sources& sources, const std::string& id, bool stalled) {
         std::string input = mediatest::fixtures().webm;
         if (stalled) input = sources.pipe.emplace(mediatest::downloadDir() + "/../stalled-" + id + ".webm", input).path();
         EXPECT_EQ(app.VideoConvert(id, input), "success");
       }},
      {"direct download", "DOWNLOAD_EVENT", "360p", false,
       [](const app::App& app, Sources& sources, const std::string& id, bool stalled) {
         EXPECT_EQ(app.DownloadFile(id, sources.url("video.mp4", stalled), "360p"), "success");
       }},
  };
  return kinds;
}

class CancelJob : public ::testing::Test {
 protected:
  const app::App app_{};
  void SetUp() override {
    // The bound methods take FFmpeg from provisioning: the system's, already in the tool folder.
    installedFfmpeg();
    const std::map<std::string, std::string_view> files = {{"assets/ffmpeg", "not written: a file of that name exists"}};
    provisionTools(assets::AssetSet(files));
    ASSERT_EQ(ffmpegPath(), toolDirectory() + "/ffmpeg");
    // The pipe's writer learns from EPIPE, not from a signal, that FFmpeg has gone.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(childGroups().empty()) << "a child of an earlier test is still running";
  }
};

TEST_F(CancelJob, MidRunEndsTheProcessGroupRemovesTheFileAndFailsOnceInThePagesLanguage) {
  for (const auto& kind : jobKinds()) {
    SCOPED_TRACE(kind.name);
    for (const std::string language : {"cn", "en"}) {
      SCOPED_TRACE(language);
      EventLog events;
      const std::string id = jobId();
      Sources sources;
      kind.start(app_, sources, id, true);

      // In the middle of the run, which will not end by itself: a source has fallen silent.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!sources.stalled() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(sources.stalled());
      const std::set<pid_t> groups = childGroups();
      if (kind.runsFfmpeg) {
        ASSERT_EQ(groups.size(), 1u) << "FFmpeg runs in a group of its own";
      } else {
        EXPECT_TRUE(groups.empty()) << "nothing runs FFmpeg while the inputs are fetched";
      }

      EXPECT_EQ(app_.CancelJob(id, kind.key, language), "success");
      waitUntilNoJobRuns();

      const auto received = events.all();
      const auto ended = finals(received, id);
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].event, kind.event);
      EXPECT_EQ(ended[0].method(), "fail");
      EXPECT_EQ(ended[0].json["data"], language == "cn" ? "已取消" : "Cancelled");
      EXPECT_EQ(received.back().text, ended[0].text) << "nothing after the final event";
      for (const auto& member : membersOf(groups)) ADD_FAILURE() << "left running: " << member.pid << " " << member.name;
      EXPECT_TRUE(childGroups().empty());
      EXPECT_EQ(filesOf(id), std::vector<std::string>{});
    }
  }
}

// A cancel sent at any moment of a short job, from before FFmpeg starts to
// after the job has ended: whichever comes first decides, and the job reports
// that and only that.
TEST_F(CancelJob, RacingTheJobsOwnEndGivesExactlyOneFinalEventThatMatchesTheAnswer) {
  for (const auto& kind : jobKinds()) {
    SCOPED_TRACE(kind.name);
    // Later and later, until a job has ended before its cancel came.
    bool succeeded = false;
    for (int delayMs = 0; !succeeded && delayMs <= 10'000; delayMs += 25) {
      SCOPED_TRACE(delayMs);
      EventLog events;
      const std::string id = jobId();
      Sources sources;
      kind.start(app_, sources, id, false);
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      const bool answered = app_.CancelJob(id, kind.key, "en") == "success";
      waitUntilNoJobRuns();

      const auto ended = finals(events.all(), id);
      ASSERT_EQ(ended.size(), 1u);
      if (answered) {
        EXPECT_EQ(ended[0].method(), "fail");
        EXPECT_EQ(ended[0].json["data"], "Cancelled");
        EXPECT_EQ(filesOf(id), std::vector<std::string>{});
      } else {
        succeeded = true;
        EXPECT_EQ(ended[0].method(), "success") << ended[0].text;
        ASSERT_EQ(filesOf(id).size(), 1u);
        EXPECT_TRUE(filesOf(id)[0].ends_with(".mp4"));
      }
      EXPECT_TRUE(childGroups().empty());
    }
    EXPECT_TRUE(succeeded);
  }
}

TEST_F(CancelJob, AnUnknownOrFinishedJobIsLeftAsItIs) {
  EXPECT_EQ(app_.CancelJob("no such job", "720p", "en"), "");

  EventLog events;
  const std::string id = jobId();
  const Sources sources;
  EXPECT_EQ(app_.DownloadFile(id, sources.url("video.mp4", false), "720p"), "success");
  waitUntilNoJobRuns();
  EXPECT_EQ(app_.CancelJob(id, "720p", "en"), "");
  EXPECT_EQ(app_.CancelJob(id, "other key", "en"), "");

  const auto ended = finals(events.all(), id);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].method(), "success");
  EXPECT_EQ(filesOf(id), std::vector<std::string>{id + "_720p.mp4"});
}

}  // namespace
}  // namespace kelvo::media
