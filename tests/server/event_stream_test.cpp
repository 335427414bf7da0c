// Events emitted from several threads reach a page subscriber complete and in order.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "events/event_hub.h"
#include "support/serving_loopback.h"
#include "support/sse_reader.h"

namespace {

// Subscribes to the server's event stream over HTTP and checks delivery, order and shutdown.
// Events emitted in this process travel through the hub to the stream, where SseParser collects
// them on the reader thread; the main thread looks at them only after joining it. Since a
// subscriber gets nothing sent before it joined, the stream tests repeat a MARK event until data
// arrives and only then begin. END is emitted after the emitters have joined, so it closes the
// sequence.
TEST(EventStream, EventsFromSeveralThreadsArriveCompleteAndInEmissionOrder) {
  const kelvo::testing::ServingLoopback server;

  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  kelvo::testing::SseParser parser;
  std::atomic<bool> open = false;
  std::thread reader([&] {
    httplib::Client stream("127.0.0.1", server.port());
    stream.set_read_timeout(30, 0);
    stream.Get("/bridge/events", server.sessionHeaders(), [&](const char* data, size_t length) {
      open = true;
      parser.feed(data, length);
      // Returning false at END cancels the request, which is what lets the reader thread finish.
      return parser.messages().empty() || parser.messages().back().first != "END";
    });
  });
  // The stream sends nothing until the first event; a marker tells us it is subscribed.
  while (!open) {
    kelvo::events::emitText("MARK", "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([t] {
      for (int n = 0; n < kPerThread; ++n) {
        kelvo::events::emitText("DOWNLOAD_EVENT", std::to_string(t) + ":" + std::to_string(n));
      }
    });
  }
  for (auto& e : emitters) e.join();
  kelvo::events::emitText("END", "");
  reader.join();

  // Order is checked per thread, as the threads interleave freely. The item "2:17" is number 17 of
  // thread 2 and is right only if next[2] is 17; a gap or a repeat fails too.
  std::vector<int> next(kThreads, 0);
  int received = 0;
  for (const auto& [event, data] : parser.messages()) {
    if (event != "DOWNLOAD_EVENT") continue;
    const std::string item = nlohmann::json::parse(data).at(0);
    const int thread = std::stoi(item.substr(0, item.find(':')));
    const int n = std::stoi(item.substr(item.find(':') + 1));
    EXPECT_EQ(n, next[thread]) << "thread " << thread;
    next[thread] = n + 1;
    ++received;
  }
  EXPECT_EQ(received, kThreads * kPerThread);
}

// The server's connections use the server object, so stopping it must end them
// first, the open event stream included, instead of leaving it to wake later.
TEST(EventStream, StoppingTheServerEndsItsStreamsAndConnections) {
  kelvo::testing::ServingLoopback server;
  const int port = server.port();

  std::atomic<bool> open = false;
  auto streamEnded = std::async(std::launch::async, [&] {
    httplib::Client stream("127.0.0.1", port);
    stream.set_read_timeout(60, 0);
    stream.Get("/bridge/events", server.sessionHeaders(), [&](const char*, size_t) {
      open = true;
      return true;
    });
  });
  while (!open) {
    kelvo::events::emitText("MARK", "ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.stop();
  // Five seconds is far below the 60-second read timeout, so a stream that ends in time was ended
  // by stop() and not by the client giving up.
  EXPECT_EQ(streamEnded.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  kelvo::events::emitText("MARK", "after the server");
}

TEST(EventStream, AnEventWithoutSubscriberIsDropped) {
  kelvo::events::emitText("UPDATE_EVENT", "nobody listens");
  // Subscribing between the two emits shows that the first is not kept for later subscribers.
  const auto late = kelvo::events::subscribe();
  kelvo::events::emitText("UPDATE_EVENT", "seen");
  const auto events = late->take(std::chrono::milliseconds(100));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, R"(["seen"])");
}

}  // namespace
