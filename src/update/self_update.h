#pragma once
// The self-update: version check against the update server, package download
// with progress, verification, and the hand-over to an update script.
#include <optional>
#include <string>

namespace kelvo::update {

// One whole update run; returns at once when another run is under way. Ends
// the process with status 0 once the update script is started.
void StartUpdate();

// The version text the server publishes (white space trimmed at both ends), or
// nothing with `error` set.
std::optional<std::string> checkForUpdate(std::string& error);

// Downloads, verifies and hands the package to the update script (started, not
// waited for). Returns "" on success, otherwise the error's text.
std::string downloadUpdate(const std::string& version);

// Redraws the console progress line and tells the page.
void printProgress(const std::string& version, double percentage);

}  // namespace kelvo::update
