#include "service/running_service.h"

#include <stdexcept>

namespace kelvo::service {

std::unique_ptr<RunningService> RunningService::start(ServiceOptions options, std::string& error) {
  std::unique_ptr<RunningService> running(new RunningService());
  // Revoked tokens close the customer's notification connections on every
  // instance: the notice travels the frames' way. Set before any request.
  auto revoked = std::make_shared<std::function<void(CustomerId)>>();
  options.tokensRevoked = [revoked, also = std::move(options.tokensRevoked)](CustomerId customer) {
    if (*revoked) (*revoked)(customer);
    if (also) also(customer);
  };
  try {
    running->service_ = std::make_unique<Service>(std::move(options));
    running->media_ = std::make_unique<MediaParts>(*running->service_);
    *revoked = [media = running->media_.get()](CustomerId customer) {
      media->frames().publish(customer, frames::kTokensRevoked);
    };
    error = running->service_->start();
    if (error.empty()) running->media_->startMerges();
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  if (!error.empty()) return nullptr;
  return running;
}

RunningService::~RunningService() {
  // No request may reach the media parts while they go.
  if (service_) service_->stop();
  media_.reset();
  service_.reset();
}

}  // namespace kelvo::service
