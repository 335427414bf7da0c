#pragma once
// The script that replaces the installed program once it has ended.
#include <string>

#include "update/install_layout.h"

namespace kelvo::update {

// A bash script: a one-second pause, the unpack into the staging folder, the
// unpacked entries renamed into the bundle, then the start of the new
// executable. Any failure ends it before the program is started, with the
// bundle as it was. Every path is quoted for the shell.
std::string updateScript(const InstallLayout& layout);

// Writes `text` to `path` with permission bits 0755, replacing a file there.
// Returns "" or the error's text.
std::string writeScript(const std::string& path, const std::string& text);

}  // namespace kelvo::update
