#pragma once
// A started service with its media parts: what the program and kelvo-service hold.
#include <memory>
#include <string>

#include "service/media_parts.h"
#include "service/options.h"
#include "service/service.h"

namespace kelvo::service {

class RunningService {
 public:
  // Opens the store, plugs in the media parts and starts listening; nothing
  // and `error` set when any of it fails.
  static std::unique_ptr<RunningService> start(ServiceOptions options, std::string& error);
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  Service& service() { return *service_; }
  MediaParts& media() { return *media_; }

 private:
  RunningService() = default;
  std::unique_ptr<Service> service_;
  std::unique_ptr<MediaParts> media_;
};

}  // namespace kelvo::service
