#pragma once
#include <string>

namespace kelvo::service::notify {

// A fresh Engine.IO session id: 20 URL-safe characters from the system's random source.
std::string newSessionId();

}  // namespace kelvo::service::notify
