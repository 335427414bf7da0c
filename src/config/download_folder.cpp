#include "config/download_folder.h"

#include <cstdlib>
#include <filesystem>

#include "util/text.h"

namespace kelvo::config {
namespace {

constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";

// The value as the shell that xdg-user-dir runs would see it: the quotes
// removed, the shell's backslash escapes undone, "$HOME" replaced.
std::optional<std::string> unquote(std::string_view value, const std::string& home) {
  value = util::trimmed(value);
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  value = value.substr(1, value.size() - 2);
  std::string path;
  if (value.starts_with("$HOME")) {
    path = home;
    value.remove_prefix(5);
    if (!value.empty() && value.front() != '/') return std::nullopt;
  } else if (!value.starts_with('/')) {
    return std::nullopt;  // only "$HOME/…" and absolute paths are allowed in this file
  }
  // Inside double quotes the shell takes a backslash before these four only.
  constexpr std::string_view kEscaped = "$`\"\\";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && kEscaped.find(value[i + 1]) != std::string_view::npos) ++i;
    path += value[i];
  }
  return path;
}

}  // namespace

std::optional<std::string> xdgDownloadDir(std::string_view userDirsText, const std::string& home) {
  std::optional<std::string> found;
  while (!userDirsText.empty()) {
    const std::size_t end = userDirsText.find('\n');
    const std::string_view line = util::trimmed(userDirsText.substr(0, end));
    userDirsText = end == std::string_view::npos ? std::string_view() : userDirsText.substr(end + 1);
    if (!line.starts_with(kKey)) continue;
    found = unquote(line.substr(kKey.size()), home);  // a later line wins, as in the shell
  }
  if (!found || found->empty()) return std::nullopt;
  const auto cleaned = std::filesystem::path(*found).lexically_normal();
  const auto homePath = std::filesystem::path(home).lexically_normal();
  if (cleaned == homePath || cleaned == homePath / "") return std::nullopt;
  std::string text = cleaned.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string userDirsFile(const std::string& home) {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  if (configHome && configHome[0] == '/') return (std::filesystem::path(configHome) / "user-dirs.dirs").string();
  return (std::filesystem::path(home) / ".config" / "user-dirs.dirs").string();
}

}  // namespace kelvo::config
