#include "update/shell_quote.h"

namespace kelvo::update {

std::string shellQuote(std::string_view text) {
  // Inside single quotes nothing is special but the single quote itself, which
  // is closed, written escaped and reopened.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace kelvo::update
