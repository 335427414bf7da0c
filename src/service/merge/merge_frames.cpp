/*
 * Builds the JSON texts of merge notifications. Each frame starts from head(), gets its result,
 * and goes through dump(), as does the small object that successResult() makes.
 */
#include "service/merge/merge_frames.h"

#include <nlohmann/json.hpp>

namespace kelvo::service::merge {
namespace {

nlohmann::ordered_json head(const char* method, const std::string& jobId, const std::string& key) {
  nlohmann::ordered_json frame;
  // ordered_json keeps insertion order, so a frame's text has method, jobId and key first and the
  // result after them.
  frame["method"] = method;
  frame["jobId"] = jobId;
  frame["key"] = key;
  return frame;
}

// Frames carry texts from outside (job ids, FFmpeg's words); bad UTF-8 is replaced, never thrown on.
std::string dump(const nlohmann::ordered_json& frame) {
  return frame.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string successResult(const std::string& fileAddress) {
  return dump(nlohmann::ordered_json{{"data", fileAddress}});
}

std::string progressFrame(const std::string& jobId, const std::string& key, double percent) {
  auto frame = head(kProgressMethod, jobId, key);
  frame["result"] = percent;
  return dump(frame);
}

std::string successFrame(const std::string& jobId, const std::string& key, const std::string& fileAddress) {
  auto frame = head(kSuccessMethod, jobId, key);
  // The result is itself JSON text, so it goes in as a string with its quotes escaped, and the
  // reader has to parse it a second time.
  frame["result"] = successResult(fileAddress);
  return dump(frame);
}

std::string errorFrame(const std::string& jobId, const std::string& key, const std::string& reason) {
  auto frame = head(kErrorMethod, jobId, key);
  frame["result"] = reason;
  frame["message"] = reason;
  return dump(frame);
}

}  // namespace kelvo::service::merge
