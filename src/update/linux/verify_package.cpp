#if defined(__linux__)
#include <filesystem>

#include "net/http_client.h"
#include "settings/settings.h"
#include "update/linux/package_contents.h"
#include "update/linux/signature_check.h"
#include "update/platform.h"
#include "update/request_options.h"

namespace kelvo::update::platform {

// Linux has no system-wide code signature, so a release carries a detached
// Ed25519 signature of the whole package, checked against the built-in key.
std::string verifyPackage(const InstallLayout& layout, const ServerAddresses& addresses) {
  std::string signature;
  const net::GetResult fetched = net::getText(addresses.signature, requestOptions(), signature);
  if (!fetched.ok) return "no signature: " + fetched.error;
  if (fetched.status != 200) return "no signature: status " + std::to_string(fetched.status);

  const std::string signatureProblem =
      checkEd25519File(settings::current().updatePublicKey, signature, layout.packageFile);
  if (!signatureProblem.empty()) return signatureProblem;

  return checkPackageContents(layout.packageFile, std::filesystem::path(layout.executable).filename().string());
}

}  // namespace kelvo::update::platform
#endif
