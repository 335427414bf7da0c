// Drives the media parts for bench/media_bench.sh.
//   media_bench_server serve               the loopback server (with the local media file
//                                          server as fallback); prints its session address
//   media_bench_server download URL OUT [CONNECTIONS]
//                                          the same server, then on the line "go" on standard
//                                          input runs one direct download job (its progress
//                                          events flow to any connected page) and prints
//                                          "result SECONDS EVENTS"
//   media_bench_server join FFMPEG V A fetch|read
//                                          runs one merge job, with the inputs fetched into
//                                          files first or read by FFmpeg from the server, into
//                                          "<download folder>/123456789012345678_<fetch|read>.mp4"
#include <atomic>
#include <chrono>
#include <thread>
#include <iostream>
#include <string>

#include "app/app.h"
#include "app/job_inputs.h"
#include "app/method_table.h"
#include "assets/asset_set.h"
#include "config/config.h"
#include "events/event_hub.h"
#include "media/compose_job.h"
#include "media/direct_download.h"
#include "media/job_payloads.h"
#include "server/loopback_server.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int runServer(const std::string& url, const std::string& output, int connections) {
  const kelvo::assets::AssetSet assets({});
  const kelvo::app::App app;
  kelvo::server::LoopbackServer server(kelvo::app::methodTable(app), assets, "");
  if (!server.start(0)) return 1;
  std::cout << server.sessionAddress() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "go" || url.empty()) continue;
    // Counts the job's events as they come, as a page would, so none pile up here.
    std::atomic<std::size_t> emitted{0};
    std::atomic<bool> finished{false};
    std::thread counter([&, subscription = kelvo::events::subscribe()] {
      while (!finished) emitted += subscription->take(std::chrono::milliseconds(50)).size();
      emitted += subscription->take(std::chrono::milliseconds(0)).size();
    });
    const auto start = std::chrono::steady_clock::now();
    const kelvo::media::JobReporter reporter(kelvo::media::kDownloadEvent, {"123456789012345678", "1080p"});
    kelvo::media::TransferOptions options;
    options.connections = connections;
    const std::string error = kelvo::media::downloadFileAndSave(
        url, output, [&reporter](double percent) { reporter.progress(percent); }, options);
    if (error.empty()) {
      reporter.success(output);
    } else {
      reporter.fail(error);
    }
    const double seconds = secondsSince(start);
    finished = true;
    counter.join();
    std::cout << "result " << seconds << " " << emitted << std::endl;
  }
  return 0;
}

int runMerge(const std::string& ffmpeg, const std::string& video, const std::string& audio, const std::string& key,
             bool fetchFirst) {
  kelvo::config::initConfig();
  kelvo::media::ComposeRequest request = kelvo::app::composeRequest("123456789012345678", key, video, audio, "");
  request.ffmpeg = ffmpeg;
  request.fetchFirst = fetchFirst;
  const auto start = std::chrono::steady_clock::now();
  kelvo::media::composeVideo(request);
  std::cout << "result " << secondsSince(start) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return runServer("", "", 1);
  // One connection unless a count follows: the single-connection figures stay comparable.
  if (mode == "download" && (argc == 4 || argc == 5)) return runServer(argv[2], argv[3], argc == 5 ? std::stoi(argv[4]) : 1);
  if (mode == "join" && argc == 6 && (std::string(argv[5]) == "fetch" || std::string(argv[5]) == "read")) {
    return runMerge(argv[2], argv[3], argv[4], argv[5], std::string(argv[5]) == "fetch");
  }
  std::cerr << "usage: media_bench_server serve | download URL OUT [CONNECTIONS]"
               " | join FFMPEG VIDEO AUDIO fetch|read\n";
  return 2;
}
