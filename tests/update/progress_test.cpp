/*
 * Checks how ProgressReader turns reads of a known total into percentages. Pieces scripts what the
 * reads return, the reader wraps it, and the callback either goes through printProgress to the
 * event hub and the console or collects the numbers in a vector.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "update/progress_reader.h"
#include "update/self_update.h"
#include "update_support.h"

namespace kelvo::update {
namespace {

// Hands out fixed pieces, then the end; can be told to fail instead.
class Pieces : public ByteSource {
 public:
  Pieces(std::vector<std::size_t> sizes, std::string failure = "") : sizes_(std::move(sizes)), failure_(failure) {}
  ReadResult Read(std::span<char> buffer) override {
    // The end is permanent: next_ no longer moves, so further reads also give count 0 with the
    // same failure text.
    if (next_ == sizes_.size()) return {0, failure_};
    // A piece larger than the buffer is cut, and its rest is dropped because next_ has already
    // moved on.
    const std::size_t count = std::min(buffer.size(), sizes_[next_++]);
    return {count, ""};
  }

 private:
  std::vector<std::size_t> sizes_;
  std::size_t next_ = 0;
  std::string failure_;
};

TEST(ProgressReader, ReportsOnEveryReadIncludingTheEmptyLastOne) {
  const auto hub = events::subscribe();
  Pieces body({32768, 32768});
  // With a total of 65536 the two pieces give 50% and 100%, and the empty read repeats 100%.
  ProgressReader reader(body, 65536, [](double percentage) { printProgress("1.4.2", percentage); });
  std::vector<char> buffer(32768);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(reader.Read(buffer).count, 32768u);
  EXPECT_EQ(reader.Read(buffer).count, 32768u);
  const ReadResult end = reader.Read(buffer);
  const std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(end.count, 0u);
  EXPECT_EQ(end.error, "");
  EXPECT_EQ(reader.read, 65536);
  EXPECT_EQ(updatetest::updatePayloadTexts(hub->take(std::chrono::seconds(5))),
            (std::vector<std::string>{R"({"version":"1.4.2","data":50.000000})",
                                      R"({"version":"1.4.2","data":100.000000})",
                                      R"({"version":"1.4.2","data":100.000000})"}));
  // The carriage return redraws the line; a line end follows at 100%, so it appears twice here.
  EXPECT_EQ(console, "\rDownloading... 50.00%\rDownloading... 100.00%\n\rDownloading... 100.00%\n");
}

TEST(ProgressReader, PassesTheSourceErrorOnAndStillReports) {
  Pieces body({10}, "connection reset");
  std::vector<double> reported;
  ProgressReader reader(body, 40, [&reported](double percentage) { reported.push_back(percentage); });
  std::vector<char> buffer(64);
  EXPECT_EQ(reader.Read(buffer).count, 10u);
  const ReadResult failed = reader.Read(buffer);
  EXPECT_EQ(failed.count, 0u);
  EXPECT_EQ(failed.error, "connection reset");
  // 10 of 40 bytes is 25%; the failed read adds nothing, so 25 is reported again.
  EXPECT_EQ(reported, (std::vector<double>{25.0, 25.0}));
}

TEST(ProgressReader, WorksWithoutAProgressFunctionAndCountsAnEmptyPackageAsComplete) {
  Pieces none({});
  ProgressReader silent(none, 0, nullptr);
  std::vector<char> buffer(16);
  EXPECT_EQ(silent.Read(buffer).count, 0u);

  Pieces empty({});
  std::vector<double> reported;
  // A total of 0 leaves nothing to divide by, so the expected report is a plain 100.
  ProgressReader reader(empty, 0, [&reported](double percentage) { reported.push_back(percentage); });
  reader.Read(buffer);
  EXPECT_EQ(reported, (std::vector<double>{100.0}));
}

}  // namespace
}  // namespace kelvo::update
