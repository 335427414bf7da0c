#pragma once
// The user's download folder as the desktop names it.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::config {

// The download folder named by the XDG user directories file (the text of
// user-dirs.dirs): XDG_DOWNLOAD_DIR="$HOME/…" or an absolute path, read as
// xdg-user-dir reads it. Nothing when the file names none, or names the home
// folder itself (the desktop's way of saying "not set").
std::optional<std::string> xdgDownloadDir(std::string_view userDirsText, const std::string& home);

// Where user-dirs.dirs lies: $XDG_CONFIG_HOME when it is an absolute path,
// else "<home>/.config".
std::string userDirsFile(const std::string& home);

}  // namespace kelvo::config
