#include "service/embedded.h"

#include <filesystem>
#include <stdexcept>

namespace kelvo::service {

ServiceOptions embeddedOptions(const std::string& dataDirectory, int port, std::function<std::string()> ffmpegPath,
                               std::function<std::string()> ytdlpPath) {
  std::error_code ec;
  std::filesystem::create_directories(dataDirectory, ec);
  if (ec) throw std::runtime_error("cannot make the data folder " + dataDirectory + ": " + ec.message());
  ServiceOptions options;
  options.listenAddress = "127.0.0.1";
  options.port = port;
  options.fallBackToFreePort = true;
  options.embedded = true;
  options.database = dataDirectory + "/service.db";
  options.dataDirectory = dataDirectory;
  options.ffmpegPath = std::move(ffmpegPath);
  options.ytdlpPath = std::move(ytdlpPath);
  options.pageOrigins.clear();  // set once the page's server has its port
  // One person's requests: a few threads of each kind are plenty, and each
  // idle thread costs resident memory in every running program.
  options.limits.workerThreads = 4;
  options.limits.waitingThreads = 4;
  return options;
}

std::vector<std::string> loopbackOrigins(int port) {
  const std::string p = std::to_string(port);
  return {"http://127.0.0.1:" + p, "http://localhost:" + p};
}

}  // namespace kelvo::service
