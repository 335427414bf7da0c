#pragma once
// yt-dlp's version texts ("2023.03.04", "2024.12.13.1"): dot-separated numbers.
#include <optional>
#include <string_view>
#include <vector>

namespace kelvo::ytdlp_update {

// The numbers of a version text, or nothing when it is not one (an empty
// part, a letter, a number too large).
std::optional<std::vector<unsigned long>> versionNumbers(std::string_view text);

// Negative, zero or positive as `a` is older than, the same as or newer than
// `b`, comparing part by part; a missing part counts as 0 ("2024.1" == "2024.1.0").
int compareVersions(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b);

}  // namespace kelvo::ytdlp_update
