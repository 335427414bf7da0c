#pragma once
// The merge service of this instance, started once FFmpeg is known: the
// program writes its tools while its service already answers.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "service/merge/finished_files.h"
#include "service/merge/merge_service.h"
#include "service/parse/link_signer.h"
#include "service/store/merge_queue.h"

namespace kelvo::service::merge {

class Merges {
 public:
  // `settings` without its FFmpeg, which `ffmpegPath` gives once it is there.
  // `signer`, `files` and `queue` must outlive this.
  Merges(std::function<std::string()> ffmpegPath, MergeSettings settings, const parse::LinkSigner& signer,
         FinishedFiles& files, store::MergeQueue& queue, MergeCallbacks callbacks);
  ~Merges();  // the running merges go back to the queue
  Merges(const Merges&) = delete;
  Merges& operator=(const Merges&) = delete;

  // The started service, starting it if FFmpeg is there now; nothing while it is not.
  MergeService* started();

 private:
  std::function<std::string()> ffmpegPath_;
  MergeSettings settings_;
  const parse::LinkSigner& signer_;
  FinishedFiles& files_;
  store::MergeQueue& queue_;
  MergeCallbacks callbacks_;
  std::mutex mutex_;
  std::unique_ptr<MergeService> service_;
};

}  // namespace kelvo::service::merge
