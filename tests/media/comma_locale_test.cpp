// Under a locale that writes a decimal comma (GTK sets the user's locale in
// window mode), the job payloads and FFmpeg's figures keep their decimal point.
#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "media/ffmpeg_progress.h"
#include "media/job_payloads.h"
#include "support/comma_locale.h"

namespace kelvo::media {
namespace {

using kelvo::testing::CommaLocale;

TEST(CommaLocale, PayloadsAndFfmpegFiguresKeepTheDecimalPoint) {
  const CommaLocale locale;
  KELVO_NEEDS(locale.active(), CommaLocale::whyNot());
  char sample[16];
  std::snprintf(sample, sizeof sample, "%.1f", 1.5);
  ASSERT_STREQ(sample, "1,5") << "the locale does not write a decimal comma, so this test proves nothing";

  const std::string payload = progressPayload({"9", "720p"}, 42.5);
  EXPECT_EQ(payload, R"({"jobId":"9","method":"progress","key":"720p","data":42.500000})");
  EXPECT_EQ(nlohmann::json::parse(payload).at("data"), 42.5);

  EXPECT_DOUBLE_EQ(parseDuration("00:01:02.50"), 62.5);
  std::vector<double> emitted;
  JobProgress progress([&emitted](double percent) { emitted.push_back(percent); });
  progress.onStderrLine("  Duration: 00:00:10.00, start: 0.000000, bitrate: 5 kb/s\n");
  progress.onStdoutLine("out_time=00:00:02.50\n");
  EXPECT_EQ(emitted, std::vector<double>{25.0});
}

}  // namespace
}  // namespace kelvo::media
