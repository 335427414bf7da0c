#pragma once
// What the self-update needs from the system it runs on. The Linux side lives
// in update/linux/; a macOS build puts its own beside it in update/mac/ (the
// executable from _NSGetExecutablePath, the code-signature check of the
// unpacked bundle against the running one).
#include <string>

#include "update/install_layout.h"

namespace kelvo::update::platform {

// The absolute path of the running executable; "" with `error` set when the
// system cannot tell.
std::string runningExecutable(std::string& error);

// Checks a downloaded package before it may replace the installed program.
// Returns "" when it may, otherwise the reason it may not.
std::string verifyPackage(const InstallLayout& layout, const ServerAddresses& addresses);

}  // namespace kelvo::update::platform
