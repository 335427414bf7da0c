#pragma once
#include <string>

namespace kelvo::media {

// {"data": base64 of the file, "key": key}; "" on failure.
std::string fileToBase64(const std::string& path, const std::string& key);

}  // namespace kelvo::media
