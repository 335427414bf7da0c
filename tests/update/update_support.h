#pragma once
// Shared pieces of the self-update tests: running real commands, signed
// packages made with the real zip and the release signing script, and the
// update events as parsed payloads.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event_hub.h"
#include "support/local_server.h"
#include "support/temp_dir.h"
#include "update/shell_quote.h"

namespace kelvo::updatetest {

namespace fs = std::filesystem;

// Runs a shell command line; returns its standard output, throws when it fails.
inline std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen: " + command);
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed: " + command);
  return output;
}

inline std::string q(const std::string& text) { return update::shellQuote(text); }
inline std::string q(const fs::path& path) { return update::shellQuote(path.string()); }

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read |
                                                                                       fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

inline constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec;

// A release key made with openssl, and the signing script maintainers use.
class ReleaseKey {
 public:
  ReleaseKey() {
    pem_ = dir_ / "release-key.pem";
    run("openssl genpkey -algorithm ed25519 -out " + q(pem_) + " 2>/dev/null");
  }

  // Signs `package` (writes package + ".sig") and returns the printed public key.
  std::string sign(const fs::path& package) const {
    std::string key = run(q(std::string(KELVO_SOURCE_DIR) + "/scripts/sign-release.sh") + " " + q(pem_) + " " +
                          q(package));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
  }

 private:
  testing::TempDir dir_;
  fs::path pem_;
};

// Zips the content of `folder` (paths relative to it), keeping the file modes.
inline std::string zipFolder(const fs::path& folder, const fs::path& zip) {
  run("cd " + q(folder) + " && zip -q -r " + q(zip) + " .");
  return readFile(zip);
}

// The UPDATE_EVENT payloads among `events`, in order.
inline std::vector<nlohmann::json> updatePayloads(const std::vector<events::Event>& events) {
  std::vector<nlohmann::json> payloads;
  for (const auto& event : events) {
    if (event.name != "UPDATE_EVENT") continue;
    const auto items = nlohmann::json::parse(event.data);
    payloads.push_back(nlohmann::json::parse(items.at(0).get<std::string>()));
  }
  return payloads;
}

// The text of each UPDATE_EVENT payload as sent, in order.
inline std::vector<std::string> updatePayloadTexts(const std::vector<events::Event>& events) {
  std::vector<std::string> texts;
  for (const auto& event : events) {
    if (event.name == "UPDATE_EVENT") texts.push_back(nlohmann::json::parse(event.data).at(0).get<std::string>());
  }
  return texts;
}

}  // namespace kelvo::updatetest
