/*
 * Deletes an update's script and working folders, ignoring failures because they may well not
 * exist.
 */
#include "update/leftovers.h"

#include <unistd.h>

#include <filesystem>

#include "update/platform.h"

namespace kelvo::update {

void removeLeftovers(const InstallLayout& layout) {
  // With an empty bundle the paths would be bare names such as ".staging", deleted from the
  // current directory.
  if (layout.bundle.empty()) return;
  ::unlink(layout.script.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(layout.staging, ignored);
  std::filesystem::remove_all(layout.retired, ignored);
}

void removeLeftovers() {
  std::string error;
  const std::string executable = platform::runningExecutable(error);
  if (!executable.empty()) removeLeftovers(installLayout(kThisOs, executable));
}

}  // namespace kelvo::update
