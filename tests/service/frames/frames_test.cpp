// The frame bus: frames carried between instances through PostgreSQL's
// notifications (two buses on one database stand for two instances), and the
// text they travel as.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/frames/frame_payload.h"
#include "service/frames/postgres_frame_bus.h"
#include "service/store/open_store.h"
#include "service/support/test_database.h"

namespace kelvo::service::frames {
namespace {

using kelvo::testing::Backend;
using kelvo::testing::TestDatabase;
using namespace std::chrono_literals;

// A guard against a hang, never a measure of speed.
constexpr auto kPatience = 60s;

TEST(FramePayload, CarriesTheCustomerAndTheFrameOrTheRow) {
  // The frame contains both ':' and '@', the characters that separate the customer from the rest
  // of a payload. Only the first separator may count, or this frame would be split in the wrong
  // place.
  const std::string frame = R"({"method":"PREPARE_DOWNLOAD_PROGRESS","jobId":"1:2@3","result":5})";
  const auto carried = readPayload(carriedPayload(42, frame));
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->customer, 42);
  EXPECT_EQ(carried->frame, frame);

  // The row number is larger than 32 bits, so it also shows that ids are read back at full width.
  // A stored payload has a row and no frame.
  const auto stored = readPayload(storedPayload(7, 123456789012));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->customer, 7);
  EXPECT_FALSE(stored->frame);
  EXPECT_EQ(stored->row, 123456789012);

  // An empty frame is still a frame and differs from a payload without one.
  EXPECT_EQ(readPayload("9:")->frame, "");
  // Both parts have to be numbers read to their last character, where a number is due: "12@3x"
  // fails for its tail and the twenty nines for overflowing 64 bits.
  for (const std::string bad : {"", "frame", ":{}", "x:{}", "12", "12@", "12@x", "12@3x", "-@1", "99999999999999999999:{}"}) {
    EXPECT_FALSE(readPayload(bad)) << bad;
  }
}

TEST(FrameBus, WithoutPostgreSQLFramesGoStraightToTheHub) {
  // Declared before the bus, whose callback holds a reference to it, so it is destroyed after the
  // bus.
  std::vector<std::pair<CustomerId, std::string>> delivered;
  const auto bus = makeFrameBus("sqlite:///tmp/unused.db", [&](CustomerId customer, const std::string& frame) {
    delivered.emplace_back(customer, frame);
  });
  bus->publish(3, "{}");
  // Checked without any waiting: on this path publish has called the callback by the time it
  // returns.
  EXPECT_EQ(delivered, (std::vector<std::pair<CustomerId, std::string>>{{3, "{}"}}));
}

// What one instance's hub was handed, in order.
class Heard {
 public:
  Deliver deliver() {
    // The callback keeps a pointer to this object, so a Heard must outlive the bus it is given to.
    // The tests declare each Heard before its bus for that reason.
    return [this](CustomerId customer, const std::string& frame) {
      const std::lock_guard lock(mutex_);
      frames_.emplace_back(customer, frame);
      changed_.notify_all();
    };
  }
  // Waits for `frame` to arrive (for any customer).
  bool await(const std::string& frame) {
    std::unique_lock lock(mutex_);
    // The predicate searches everything heard so far, so a frame that arrived before the call
    // counts at once. The result is false when kPatience runs out.
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto& [customer, text] : frames_) {
        if (text == frame) return true;
      }
      return false;
    });
  }
  // Counts equal pairs, so a frame delivered twice shows up as 2. The copy is made under the lock,
  // because the bus may still be delivering.
  std::map<std::pair<CustomerId, std::string>, int> counts() {
    const std::lock_guard lock(mutex_);
    std::map<std::pair<CustomerId, std::string>, int> counted;
    for (const auto& entry : frames_) ++counted[entry];
    return counted;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<CustomerId, std::string>> frames_;
};

class PostgresFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = TestDatabase::make(Backend::Postgres);
    // Has to come before database_ is used for the store and the buses, so that a machine without
    // PostgreSQL skips the test.
    KELVO_NEEDS(database_, kelvo::testing::postgresSkipReason());
    store_ = store::openStore(database_->url());  // the schema, as the service makes it first
  }
  std::unique_ptr<PostgresFrameBus> bus(Heard& heard) {
    return std::make_unique<PostgresFrameBus>(database_->url(), heard.deliver());
  }
  // Declared before store_, so the store is destroyed first, while the database object still
  // exists.
  std::unique_ptr<TestDatabase> database_;
  std::unique_ptr<store::Store> store_;
};

TEST_F(PostgresFrames, EveryInstanceDeliversEachFrameOnceTheSenderIncluded) {
  Heard atA;
  Heard atB;
  const auto a = bus(atA);
  const auto b = bus(atB);
  // Frames from one instance leave in order, so once the last one is heard,
  // every earlier one (and any second copy of it) has been too.
  const std::string longFrame = R"({"method":"PREPARE_DOWNLOAD_ERROR","result":")" + std::string(20000, 'x') + "\"}";
  // PostgreSQL limits a notification to less than 8000 bytes by default, so longFrame cannot
  // travel inside one and has to go by a stored row. Short frames stand before and after it, which
  // mixes both ways in one sequence.
  const std::vector<std::pair<CustomerId, std::string>> sent = {
      {1, R"({"n":1})"}, {2, R"({"n":2})"}, {1, R"({"n":3})"}, {1, longFrame}, {1, R"({"n":4})"}, {2, R"({"n":"last"})"}};
  for (const auto& [customer, frame] : sent) a->publish(customer, frame);
  ASSERT_TRUE(atA.await(R"({"n":"last"})"));
  ASSERT_TRUE(atB.await(R"({"n":"last"})"));

  std::map<std::pair<CustomerId, std::string>, int> expected;
  for (const auto& entry : sent) ++expected[entry];
  // A hears its own frames through the same path as B, once each and not a second time for having
  // sent them.
  EXPECT_EQ(atA.counts(), expected);
  EXPECT_EQ(atB.counts(), expected);
}

TEST_F(PostgresFrames, AListenerWhoseConnectionIsKilledComesBack) {
  Heard atA;
  Heard atB;
  const auto a = bus(atA);
  const auto b = bus(atB);
  const int before = b->listenerBackend();
  ASSERT_NE(before, 0);
  // What an administrator or a server restart does to the listening connection.
  database_->execute("SELECT pg_terminate_backend(" + std::to_string(before) + ")");
  // The old backend's number is passed in, so the wait is for a different connection and cannot be
  // satisfied by the one just killed.
  ASSERT_TRUE(b->awaitListener(before, kPatience)) << "the listener did not reconnect";

  a->publish(5, R"({"after":"the drop"})");
  ASSERT_TRUE(atB.await(R"({"after":"the drop"})"));
  ASSERT_TRUE(atA.await(R"({"after":"the drop"})"));
  EXPECT_EQ(atB.counts().size(), 1u);

  // The sender's own connection goes the same way; the next frame still leaves.
  database_->execute(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid() AND pid <> " + std::to_string(b->listenerBackend()) +
      " AND pid <> " + std::to_string(a->listenerBackend()));
  // The query spared its own session and both listeners, which leaves the connection A publishes
  // on among those ended. publish has to notice that, reconnect and send the frame again.
  a->publish(5, R"({"after":"the second drop"})");
  ASSERT_TRUE(atB.await(R"({"after":"the second drop"})"));
  EXPECT_EQ((atB.counts()[{5, R"({"after":"the second drop"})"}]), 1);
}

TEST_F(PostgresFrames, FramesSentWhileAListenerWasAwayReachItOnceWhenItComesBack) {
  Heard atA;
  Heard atB;
  const auto a = bus(atA);
  const auto b = bus(atB);
  // Hearing this frame at B proves that A's sending connection works before new connections are
  // shut out.
  a->publish(5, R"({"n":"before"})");
  ASSERT_TRUE(atB.await(R"({"n":"before"})"));

  // B's listener drops and cannot come back while A's open sending connection goes on.
  const int before = b->listenerBackend();
  // Comes before the kill, since otherwise the listener could reconnect at once and miss nothing.
  // Sessions already open are not affected, so A can go on publishing.
  database_->allowConnections(false);
  database_->executeAsAdmin("SELECT pg_terminate_backend(" + std::to_string(before) + ")");
  const std::vector<std::string> missed = {R"({"n":1})", R"({"n":2})", R"({"method":"PREPARE_DOWNLOAD_SUCCESS"})",
                                           R"({"long":")" + std::string(9000, 'z') + "\"}"};
  for (const auto& frame : missed) a->publish(5, frame);
  // A has heard the last of them, so all four were sent while B was away. Only then may B connect
  // again.
  ASSERT_TRUE(atA.await(missed.back()));
  database_->allowConnections(true);
  ASSERT_TRUE(b->awaitListener(before, kPatience)) << "the listener did not reconnect";

  a->publish(5, R"({"n":"after"})");
  ASSERT_TRUE(atB.await(R"({"n":"after"})"));
  // Notifications are not kept for absent listeners, so B must have caught up by other means. The
  // frame heard before the drop must not be replayed, which the count of 1 below checks.
  for (const auto& frame : missed) EXPECT_EQ((atB.counts()[{5, frame}]), 1) << frame.substr(0, 40);
  EXPECT_EQ((atB.counts()[{5, R"({"n":"before"})"}]), 1);
  EXPECT_EQ((atB.counts()[{5, R"({"n":"after"})"}]), 1);
}

TEST_F(PostgresFrames, OldRowsOfLongFramesAreRemoved) {
  Heard atA;
  const auto a = bus(atA);
  database_->execute(
      "INSERT INTO relayed_frames (customer_id, frame, created_at) VALUES (1, 'stale', 1000)");
  const std::string longFrame = "[\"" + std::string(9000, 'y') + "\"]";
  // Sending a long frame is also what clears out old rows. The row inserted above has a creation
  // time far in the past, so it goes, and the new frame's own row is the one left.
  a->publish(1, longFrame);
  ASSERT_TRUE(atA.await(longFrame));
  EXPECT_EQ(database_->number("SELECT count(*) FROM relayed_frames WHERE frame = 'stale'"), 0);
  EXPECT_EQ(database_->number("SELECT count(*) FROM relayed_frames"), 1);
}

}  // namespace
}  // namespace kelvo::service::frames
