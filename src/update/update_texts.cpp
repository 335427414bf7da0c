/*
 * Builds each console line and the event payload as a plain string and leaves printing and sending
 * to the caller.
 */
#include "update/update_texts.h"

#include "util/json_text.h"
#include "util/number_text.h"

namespace kelvo::update {

std::string currentVersionLine() { return "Current version: " + std::string(kCurrentVersion); }

std::string newVersionLine(std::string_view version) {
  return "New version " + std::string(version) + " is available!";
}

std::string upToDateLine() { return "Already up to date."; }

std::string failedLine(std::string_view error) { return "Failed to download update: " + std::string(error); }

std::string updatedLine(std::string_view version) {
  return "Successfully updated to version " + std::string(version);
}

// The leading carriage return puts the cursor back at the start of the line, so each progress text
// overwrites the one before it.
std::string progressText(double percentage) { return "\rDownloading... " + util::fixedDecimals(percentage, 2) + "%"; }

// Only the version needs escaping; the percentage goes in as a bare JSON number, so -1 becomes
// -1.000000.
std::string updateEventPayload(std::string_view version, double percentage) {
  return "{\"version\":\"" + util::jsonEscape(version) + "\",\"data\":" + util::fixedDecimals(percentage, 6) + "}";
}

std::string verificationFailure(std::string_view reason) {
  return "the update package failed verification: " + std::string(reason);
}

}  // namespace kelvo::update
