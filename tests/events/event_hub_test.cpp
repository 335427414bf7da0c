// A subscriber that reads slowly: what its queue keeps and what it gives up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_hub.h"

namespace {

using kelvo::events::emitText;
using kelvo::events::Backlog;
using kelvo::events::subscribe;

// The percent goes in without quotes, so it becomes a JSON number. Job and key are inserted
// unescaped and must hold no quotation marks or backslashes.
std::string progress(const std::string& job, const std::string& key, const std::string& percent) {
  return R"({"jobId":")" + job + R"(","method":"progress","key":")" + key + R"(","data":)" + percent + "}";
}
// A conversion has no key, so its progress is told apart by event name and job id.
std::string convertProgress(const std::string& job, const std::string& percent) {
  return R"({"jobId":")" + job + R"(","method":"progress","data":)" + percent + "}";
}
std::string success(const std::string& job, const std::string& key) {
  return R"({"jobId":")" + job + R"(","method":"success","key":")" + key + R"(","data":"/d/)" + job + R"(.mp4"})";
}
std::string fail(const std::string& job, const std::string& key) {
  return R"({"jobId":")" + job + R"(","method":"fail","key":")" + key + R"(", "data":"cut off"})";
}
// Update events carry neither a job id nor a method; the number alone tells progress from an end.
std::string update(const std::string& percent) { return R"({"version":"2.0.0","data":)" + percent + "}"; }

// Takes what is queued without waiting. An event's data is a JSON array of arguments, of which the
// first is kept: a text as it was emitted, anything else dumped back to JSON.
std::vector<std::pair<std::string, std::string>> drain(const kelvo::events::SubscriptionHandle& reader) {
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& event : reader->take(std::chrono::milliseconds(0))) {
    const auto item = nlohmann::json::parse(event.data).at(0);
    seen.emplace_back(event.name, item.is_string() ? item.get<std::string>() : item.dump());
  }
  return seen;
}

// Progress replaces older progress only when event name, job and key all match. The newer one
// stands at its own place in the queue, not at that of the one it replaces.
TEST(EventHub, AReaderBehindGetsTheLatestProgressOfEachJobAndEveryOtherEventInOrder) {
  const auto reader = subscribe(Backlog::latestProgress);
  const std::vector<std::pair<std::string, std::string>> emitted = {
      {"DOWNLOAD_EVENT", progress("a", "720p", "1.000000")},   // 0: superseded by 2
      {"DOWNLOAD_EVENT", progress("b", "720p", "1.000000")},   // 1: superseded by 5
      {"DOWNLOAD_EVENT", progress("a", "720p", "2.000000")},   // 2: superseded by 9
      {"DOWNLOAD_EVENT", progress("a", "1080p", "7.000000")},  // 3: another quality of a: its own latest
      {"DOWNLOAD_EVENT", success("a", "720p")},                // 4
      {"DOWNLOAD_EVENT", progress("b", "720p", "3.000000")},   // 5
      {"CONVERT_EVENT", convertProgress("b", "4.000000")},     // 6: another event of the same job id
      {"DOWNLOAD_EVENT", "not a payload"},                     // 7
      {"DOWNLOAD_EVENT", fail("b", "720p")},                   // 8
      {"DOWNLOAD_EVENT", progress("a", "720p", "9.000000")},   // 9: late progress after the success
      {"UPDATE_EVENT", update("10.000000")},                   // 10: superseded by 11
      {"UPDATE_EVENT", update("99.500000")},                   // 11: superseded by 14, not by 12 or 13
      {"UPDATE_EVENT", update("100.000000")},                  // 12: done, never dropped
      {"UPDATE_EVENT", update("-1.000000")},                   // 13: failed, never dropped
      {"UPDATE_EVENT", update("20.000000")},                   // 14
  };
  for (const auto& [name, text] : emitted) emitText(name, text);
  kelvo::events::emit("launchArgs", nlohmann::json::array({nlohmann::json::array({"--open"})}));

  // Indices into emitted that survive. 0, 1, 2, 10 and 11 are gone: 9 replaces 2 although the
  // success at 4 lies between them, and 14 replaces 11 across the two final updates.
  const std::vector<int> kept = {3, 4, 5, 6, 7, 8, 9, 12, 13, 14};
  std::vector<std::pair<std::string, std::string>> expected;
  for (const int index : kept) expected.push_back(emitted[static_cast<std::size_t>(index)]);
  const auto seen = drain(reader);
  // The one extra event is launchArgs, which was emitted last and isn't in the table.
  ASSERT_EQ(seen.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << "event " << i;
  EXPECT_EQ(seen.back().first, "launchArgs");
}

TEST(EventHub, AFloodOfProgressQueuesOneEventPerJobForAReaderThatDoesNotRead) {
  const auto reader = subscribe(Backlog::latestProgress);
  // The steps go round three jobs. The last three are 199997, 199998 and 199999, whose remainders
  // by 3 are 2, 0 and 1, hence the order job-2, job-0, job-1 below.
  for (int step = 0; step < 200'000; ++step) {
    const std::string percent = std::to_string(step) + ".000000";
    emitText("DOWNLOAD_EVENT", progress("job-" + std::to_string(step % 3), "720p", percent));
  }
  // Replaced progress must not count towards the queue's limit, or this reader would have been
  // dropped during the flood.
  EXPECT_TRUE(reader->open());
  const auto seen = drain(reader);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, progress("job-2", "720p", "199997.000000"));
  EXPECT_EQ(seen[1].second, progress("job-0", "720p", "199998.000000"));
  EXPECT_EQ(seen[2].second, progress("job-1", "720p", "199999.000000"));
}

// Both subscribers get the same events, so the choice of backlog belongs to each subscription: the
// recorder holds all 1000 while the page holds only the last.
TEST(EventHub, ARecorderThatAsksForEveryEventGetsEveryProgressEvent) {
  const auto recorder = subscribe(Backlog::everyEvent);
  const auto page = subscribe(Backlog::latestProgress);
  for (int step = 0; step < 1000; ++step) emitText("DOWNLOAD_EVENT", progress("a", "720p", std::to_string(step)));
  const auto recorded = drain(recorder);
  ASSERT_EQ(recorded.size(), 1000u);
  for (int step = 0; step < 1000; ++step) {
    EXPECT_EQ(recorded[static_cast<std::size_t>(step)].second, progress("a", "720p", std::to_string(step)));
  }
  EXPECT_EQ(drain(page).size(), 1u);
}

TEST(EventHub, AQueueOfEventsThatCannotBeDroppedIsBoundedInBytes) {
  const auto stopped = subscribe(Backlog::latestProgress);
  const auto reading = subscribe(Backlog::everyEvent);
  // Final events are never superseded: a reader that never reads would hold all of them.
  const std::string padding(1000, 'x');
  // Each event carries 1000 bytes of padding, so the flood comes to over 10 MB for a reader that
  // takes nothing.
  for (int job = 0; job < 10'000; ++job) {
    emitText("DOWNLOAD_EVENT", fail(std::to_string(job), padding));
    // Draining every 100 events keeps this queue near 100 KB. It asks for every event and still
    // stays open, so what counts is the amount waiting, not the amount sent.
    if (job % 100 == 0) drain(reading);
  }
  EXPECT_FALSE(stopped->open()) << "the reader that stopped reading is let go";
  EXPECT_TRUE(drain(stopped).empty()) << "and its queue is freed";
  EXPECT_TRUE(reading->open()) << "a reader that keeps up is not";
}

}  // namespace
