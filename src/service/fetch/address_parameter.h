#pragma once
// The `url` query value of the subtitle and cover routes: the standard base64
// of the address, written into the query without percent-encoding.
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::service::fetch {

// The address, or nothing when the value is not base64 of a non-empty text.
// Takes the raw query value: a "%2B"-style escape is undone, and a blank,
// which is what a "+" becomes when a query is read as a form, is read as "+".
std::optional<std::string> decodeAddressParameter(std::string_view rawValue);

}  // namespace kelvo::service::fetch
