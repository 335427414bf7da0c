#pragma once
// The process table as /proc shows it, for tests that check what is left running.
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelvo::testing {

// The processes whose command line holds `text`.
inline std::vector<pid_t> processesNaming(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string commandLine((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    if (commandLine.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace kelvo::testing
