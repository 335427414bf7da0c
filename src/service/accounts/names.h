#pragma once
// The account name and password rules the page applies, checked again here.
#include <string_view>

namespace kelvo::service::accounts {

// 11 digits, "1" then one of 3 to 9.
bool isMobile(std::string_view text);
// The page's e-mail rule (letters, digits, "_" or "-", then "@", then the same
// kind of characters with one free character among them), plus: no spaces or
// control characters, at most 254 characters.
bool isEmail(std::string_view text);
bool isAccountName(std::string_view text);
// 6 to 18 ASCII letters and digits, neither letters only nor digits only.
bool passwordFollowsRule(std::string_view text);

}  // namespace kelvo::service::accounts
