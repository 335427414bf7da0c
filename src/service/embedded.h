#pragma once
// The service as the desktop program runs it: loopback only, one person's
// data under their data folder, the program's own tools.
#include <functional>
#include <string>

#include "service/options.h"

namespace kelvo::service {

// Options for the service inside the program: 127.0.0.1 at `port` (a free port
// when that is taken), the database in `dataDirectory` (created if missing).
ServiceOptions embeddedOptions(const std::string& dataDirectory, int port, std::function<std::string()> ffmpegPath,
                               std::function<std::string()> ytdlpPath);

// Both loopback spellings of a page origin on `port`.
std::vector<std::string> loopbackOrigins(int port);

}  // namespace kelvo::service
