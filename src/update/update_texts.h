#pragma once
// Every text the self-update writes to the console or sends to the page.
#include <string>
#include <string_view>

namespace kelvo::update {

inline constexpr std::string_view kCurrentVersion = "1.4.3";
inline constexpr std::string_view kEventName = "UPDATE_EVENT";
inline constexpr std::string_view kUnknownLength = "unknown content length";
inline constexpr std::string_view kNotFoundMarker = "404 Not Found";

std::string currentVersionLine();                        // "Current version: 1.4.3"
std::string newVersionLine(std::string_view version);     // "New version 1.4.2 is available!"
std::string upToDateLine();                               // "Already up to date."
std::string failedLine(std::string_view error);          // "Failed to download update: ..."
std::string updatedLine(std::string_view version);       // "Successfully updated to version 1.4.2"
std::string progressText(double percentage);             // "\rDownloading... 12.50%"
// {"version":"...","data":12.500000}; the version is escaped like any JSON text.
std::string updateEventPayload(std::string_view version, double percentage);
// The run failed after the page may have opened its update dialog: the same
// payload with the percentage -1, so the page can close the dialog it cannot
// otherwise leave.
inline constexpr double kFailedPercentage = -1;
// What a package that may not be installed fails with.
std::string verificationFailure(std::string_view reason);

}  // namespace kelvo::update
