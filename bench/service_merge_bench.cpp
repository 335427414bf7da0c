// Drives one remote merge for bench/service_merge_bench.sh:
//   service_merge_bench FFMPEG VIDEO_URL AUDIO_URL FOLDER
// signs a merge link for the two streams, asks the merge service for it as a
// page would, waits for the success frame and prints "result SECONDS FRAMES".
// The merge queue lives in a SQLite store in FOLDER.queue, as one instance keeps it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "service/merge/finished_files.h"
#include "service/merge/merge_service.h"
#include "service/parse/link_signer.h"
#include "service/parse/merge_params.h"
#include "service/store/open_store.h"

int main(int argc, char** argv) {
  using namespace kelvo::service;
  if (argc != 5) {
    std::cerr << "usage: service_merge_bench FFMPEG VIDEO_URL AUDIO_URL FOLDER\n";
    return 2;
  }
  const parse::LinkSigner signer(parse::LinkSigner::randomKey());
  const std::filesystem::path folder = argv[4];
  merge::FinishedFiles files(merge::FinishedFilesSettings{folder, std::chrono::hours(1), 0});
  // A fresh queue each run, beside the files: a row left by the last run would
  // hand its file over again.
  const std::filesystem::path queue = folder.string() + ".queue";
  std::filesystem::remove_all(queue);
  std::filesystem::create_directories(queue);
  const auto store = store::openStore((queue / "merges.db").string());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string link =
      parse::mergeLinkText("http://bench.test", {argv[2], argv[3], ""}, signer.scoped({1, now + 3600}));

  std::mutex mutex;
  std::condition_variable done;
  std::string final;
  std::size_t frames = 0;
  merge::MergeSettings settings;
  settings.ffmpegPath = argv[1];
  settings.filesBase = "http://bench.test/files";
  settings.workers = 1;
  merge::MergeCallbacks callbacks;
  callbacks.publish = [&](CustomerId, const std::string& frame) {
    std::lock_guard lock(mutex);
    ++frames;
    if (frame.find("PREPARE_DOWNLOAD_PROGRESS") == std::string::npos) {
      final = frame;
      done.notify_all();
    }
  };
  merge::MergeService service(settings, signer, files, *store, std::move(callbacks));

  const auto start = std::chrono::steady_clock::now();
  const auto taken =
      service.request(merge::MergeRequest{1, "123456789012345678", "bench", link.substr(link.rfind("params=") + 7)});
  if (!taken) {
    std::cerr << "refused: " << say(taken.refusal(), "en") << "\n";
    return 1;
  }
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return !final.empty(); });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (final.find("PREPARE_DOWNLOAD_SUCCESS") == std::string::npos) {
    std::cerr << "failed: " << final << "\n";
    return 1;
  }
  std::cout << "result " << seconds << " " << frames << std::endl;
  return 0;
}
