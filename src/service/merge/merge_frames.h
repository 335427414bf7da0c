#pragma once
// The notification frames of a merge job, as the page reads them: `method`,
// `jobId`, `key` and `result`.
#include <string>

namespace kelvo::service::merge {

inline constexpr const char* kProgressMethod = "PREPARE_DOWNLOAD_PROGRESS";
inline constexpr const char* kSuccessMethod = "PREPARE_DOWNLOAD_SUCCESS";
inline constexpr const char* kErrorMethod = "PREPARE_DOWNLOAD_ERROR";

// `result`: the percentage as a number.
std::string progressFrame(const std::string& jobId, const std::string& key, double percent);
// `result`: the JSON text {"data": <address of the finished file>}.
std::string successFrame(const std::string& jobId, const std::string& key, const std::string& fileAddress);
// `result` and `message`: the reason, for the user.
std::string errorFrame(const std::string& jobId, const std::string& key, const std::string& reason);

// The JSON text a success frame carries in `result`.
std::string successResult(const std::string& fileAddress);

}  // namespace kelvo::service::merge
