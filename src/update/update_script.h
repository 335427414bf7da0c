#pragma once
// The script that replaces the installed program once it has ended.
#include <string>

#include "update/install_layout.h"

namespace kelvo::update {

// Four lines: the interpreter, a one-second pause, the unpack over the bundle,
// the start of the new executable; every path quoted for the shell.
std::string updateScript(const InstallLayout& layout);

// Writes `text` to `path` with permission bits 0755, replacing a file there.
// Returns "" or the error's text.
std::string writeScript(const std::string& path, const std::string& text);

}  // namespace kelvo::update
