#include "service/accounts/names.h"

#include <regex>

#include "service/json_text.h"

namespace kelvo::service::accounts {

bool isMobile(std::string_view text) {
  static const std::regex rule("1[3-9][0-9]{9}");
  return std::regex_match(text.begin(), text.end(), rule);
}

bool isEmail(std::string_view text) {
  if (text.empty() || text.size() > 254) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  if (!isUtf8(text)) return false;
  // The page's rule (letters, digits, "_" and "-" around one "@", and at
  // least three characters after it), but over the whole address: what
  // follows goes into the mail's header and the server's recipient command.
  static const std::regex rule("[A-Za-z0-9_-]+@[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*");
  if (!std::regex_match(text.begin(), text.end(), rule)) return false;
  return text.size() - text.find('@') > 3;
}

bool isAccountName(std::string_view text) { return isMobile(text) || isEmail(text); }

bool passwordFollowsRule(std::string_view text) {
  if (text.size() < 6 || text.size() > 18) return false;
  bool letter = false;
  bool digit = false;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      return false;
    }
  }
  return letter && digit;
}

}  // namespace kelvo::service::accounts
