#pragma once
#include <string>

namespace kelvo::update {

// Unpacks the package with unzip into a fresh folder under the system's
// temporary folder (never the installed one) and checks that it holds
// `executableName` as an executable file at its top. The folder is removed
// again. Returns "" or why the package does not hold the program.
std::string checkPackageContents(const std::string& packageFile, const std::string& executableName);

}  // namespace kelvo::update
