#include "update/update_texts.h"

#include <cstdio>

#include "util/json_text.h"

namespace kelvo::update {
namespace {

std::string formatNumber(const char* format, double value) {
  char buffer[64];
  const int length = std::snprintf(buffer, sizeof buffer, format, value);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

std::string currentVersionLine() { return "Current version: " + std::string(kCurrentVersion); }

std::string newVersionLine(std::string_view version) {
  return "New version " + std::string(version) + " is available!";
}

std::string upToDateLine() { return "Already up to date."; }

std::string failedLine(std::string_view error) { return "Failed to download update: " + std::string(error); }

std::string updatedLine(std::string_view version) {
  return "Successfully updated to version " + std::string(version);
}

std::string progressText(double percentage) { return "\rDownloading... " + formatNumber("%.2f", percentage) + "%"; }

std::string updateEventPayload(std::string_view version, double percentage) {
  return "{\"version\":\"" + util::jsonEscape(version) + "\",\"data\":" + formatNumber("%f", percentage) + "}";
}

std::string verificationFailure(std::string_view reason) {
  return "the update package failed verification: " + std::string(reason);
}

}  // namespace kelvo::update
