#pragma once
// Shows a folder in the desktop's file browser without waiting for it.
#include <string>

namespace kelvo::shell {

void openInFileBrowser(const std::string& folder);

}  // namespace kelvo::shell
