#pragma once
// Headless browser mode: the same backend without a window. Prints the session
// address and waits for SIGINT or SIGTERM.
#include <string>

namespace kelvo::shell {

void runHeadless(const std::string& address);

}  // namespace kelvo::shell
