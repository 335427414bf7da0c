#pragma once
#include <string>
#include <string_view>

namespace kelvo::update {

// One word for a POSIX shell that stands for `text` exactly, whatever it holds.
std::string shellQuote(std::string_view text);

}  // namespace kelvo::update
