#pragma once
// Which events only say how far a piece of work has come. Such an event is
// worth nothing once a later one about the same work is queued, so a reader
// that falls behind is handed the latest one only.
#include <string>

#include <nlohmann/json.hpp>

namespace kelvo::events {

// A key naming the work that a progress event reports on ("" for every other
// event: those are always delivered). Two events with the same non-empty key
// report on the same work.
//   jobs:        one text item, a JSON object with "method":"progress" and a "jobId"
//                (and a "key" for downloads), keyed by event name, job id and key;
//   self-update: one text item, a JSON object with a "version" and a "data"
//                percentage from 0 up to but not including 100 (100 and more say
//                it is done, a negative one that it failed).
std::string progressKey(const std::string& name, const nlohmann::json& items);

}  // namespace kelvo::events
