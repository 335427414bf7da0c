// The program side of the whole-update tests: a copy of this test binary,
// placed in a temporary install folder and started by whole_update_test.cpp,
// runs exactly this (disabled, so ordinary test runs never do).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "assets/asset_set.h"
#include "log/log.h"
#include "media/tools.h"
#include "update/self_update.h"

namespace kelvo::update {
namespace {

TEST(UpdateChild, DISABLED_OneUpdateRunAsTheInstalledProgram) {
  if (!std::getenv("KELVO_UPDATE_CHILD")) GTEST_SKIP() << "only run by the whole-update tests";
  // The yt-dlp tool file in the tool folder, written the way a start writes it.
  static const std::string fakeYtdlp = "#!/bin/sh\necho fake yt-dlp\n";
  media::provisionTools(assets::AssetSet({{"assets/ytdlp", fakeYtdlp}}));
  StartUpdate();
  // Reached only when the run failed; the program would go on running.
  log::console("the program goes on running");
  std::fflush(nullptr);
  std::_Exit(3);
}

}  // namespace
}  // namespace kelvo::update
