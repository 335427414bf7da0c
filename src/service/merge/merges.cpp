/*
 * Creates one MergeService on demand: started() asks for the FFmpeg path on each call until it
 * gets one, then hands out the same service.
 */
#include "service/merge/merges.h"

namespace kelvo::service::merge {

Merges::Merges(std::function<std::string()> ffmpegPath, MergeSettings settings, const parse::LinkSigner& signer,
               FinishedFiles& files, store::MergeQueue& queue, MergeCallbacks callbacks)
    : ffmpegPath_(std::move(ffmpegPath)),
      settings_(std::move(settings)),
      signer_(signer),
      files_(files),
      queue_(queue),
      callbacks_(std::move(callbacks)) {}

Merges::~Merges() {
  std::lock_guard lock(mutex_);
  service_.reset();
}

MergeService* Merges::started() {
  std::lock_guard lock(mutex_);
  if (service_) return service_.get();
  const std::string ffmpeg = ffmpegPath_ ? ffmpegPath_() : std::string();
  // Nothing is stored here, so the next call asks for the path again.
  if (ffmpeg.empty()) return nullptr;
  // A copy: settings_ itself stays without a path.
  MergeSettings settings = settings_;
  settings.ffmpegPath = ffmpeg;
  service_ = std::make_unique<MergeService>(std::move(settings), signer_, files_, queue_, callbacks_);
  return service_.get();
}

}  // namespace kelvo::service::merge
