#include "service/running_service.h"

#include <stdexcept>

namespace kelvo::service {

std::unique_ptr<RunningService> RunningService::start(ServiceOptions options, std::string& error) {
  std::unique_ptr<RunningService> running(new RunningService());
  try {
    running->service_ = std::make_unique<Service>(std::move(options));
    running->media_ = std::make_unique<MediaParts>(*running->service_);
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
