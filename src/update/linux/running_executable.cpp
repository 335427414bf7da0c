/*
 * Resolves the kernel's /proc/self/exe link, which names the executable by absolute path whatever
 * the working directory or argv[0] says.
 */
#if defined(__linux__)
#include <filesystem>
#include <system_error>

#include "update/platform.h"

namespace kelvo::update::platform {

std::string runningExecutable(std::string& error) {
  std::error_code failure;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) {
    error = "readlink /proc/self/exe: " + failure.message();
    return "";
  }
  return path.string();
}

}  // namespace kelvo::update::platform
#endif
