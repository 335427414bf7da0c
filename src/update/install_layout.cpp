/*
 * Works out paths and URLs by joining strings, touching neither disk nor network. The bundle is
 * found from the executable's path and the other local paths hang off it, so download, check and
 * cleanup agree on names as long as they start from the same executable.
 */
#include "update/install_layout.h"

#include <filesystem>

namespace kelvo::update {

ServerAddresses serverAddresses(Os os, const std::string& base) {
  const std::string product = kProduct;
  const std::string platform = os == Os::macOS ? "mac" : "linux";
  ServerAddresses addresses;
  addresses.versionFile = base + "/updates/" + product + "/version_" + platform + ".txt";
  addresses.packageFolder = base + "/updates/" + product + "/";
  // On Linux with base B this gives B/updates/kelvo/kelvo-linux-amd64.zip.
  addresses.package = addresses.packageFolder + product + "-" + platform + "-amd64.zip";
  addresses.signature = addresses.package + ".sig";
  return addresses;
}

std::string bundlePathOf(Os os, const std::string& executable) {
  if (os == Os::macOS) {
    const auto at = executable.find(".app");
    return at == std::string::npos ? std::string() : executable.substr(0, at) + ".app";
  }
  return std::filesystem::path(executable).parent_path().string();
}

InstallLayout installLayout(Os os, const std::string& executable) {
  InstallLayout layout;
  layout.executable = executable;
  layout.bundle = bundlePathOf(os, executable);
  // No slash goes before the suffix: /opt/kelvo/kelvo has the bundle /opt/kelvo and the package
  // file /opt/kelvo.tmp.
  layout.packageFile = layout.bundle + ".tmp";
  layout.script = layout.bundle + "update.sh";
  layout.staging = layout.bundle + ".staging";
  layout.retired = layout.bundle + ".old";
  return layout;
}

}  // namespace kelvo::update
