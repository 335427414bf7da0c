#pragma once
// The parts of the service that work on media, plugged into a `Service`: the
// parse operation, remote merges and their finished files, subtitle and cover
// fetching, and the notification hub that carries merge frames to their owner.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/fetch/destination_policy.h"
#include "service/fetch/fetcher.h"
#include "service/frames/frame_bus.h"
#include "service/merge/finished_files.h"
#include "service/merge/merge_service.h"
#include "service/notify/hub.h"
#include "service/parse/link_signer.h"
#include "service/proxy/forward_proxy.h"
#include "service/service.h"

namespace kelvo::service {

class MediaParts {
 public:
  // Installs its routes into `service`; call before `service.start()`. The
  // service must outlive the parts.
  explicit MediaParts(Service& service);
  ~MediaParts();
  MediaParts(const MediaParts&) = delete;
  MediaParts& operator=(const MediaParts&) = delete;

  notify::Hub& hub() { return *hub_; }
  // Where frames for customers go: to their connections on every instance.
  frames::FrameBus& frames() { return *frames_; }
  // Starts the merge workers once the service listens (its address names the
  // finished files), so this instance takes jobs queued on others before any
  // merge is asked of it here. Without a known FFmpeg yet, the first merge
  // request starts them.
  void startMerges();

 private:
  http::Response merge(const http::Request& request);
  http::Response file(const http::Request& request) const;
  http::Response fetched(const http::Request& request, bool subtitle) const;
  // Made at the first merge: the service's address and FFmpeg are known by then.
  merge::MergeService* merges();
  fetch::FetchOptions fetchOptions() const;
  fetch::DestinationRules destinations() const;

  Service& service_;
  parse::LinkSigner signer_;
  merge::FinishedFiles files_;
  std::unique_ptr<proxy::ForwardProxy> proxy_;  // the tools' only way out
  boost::asio::io_context hubContext_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> hubWork_;
  std::unique_ptr<notify::Hub> hub_;
  std::unique_ptr<frames::FrameBus> frames_;  // delivers into hub_
  std::thread hubThread_;
  std::mutex mergesMutex_;
  std::unique_ptr<merge::MergeService> merges_;
};

}  // namespace kelvo::service
