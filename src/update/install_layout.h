#pragma once
// Where an installed program lives and what the update server calls its files,
// for each platform the program is built for.
#include <string>

namespace kelvo::update {

enum class Os { gnuLinux, macOS };

#if defined(__APPLE__)
inline constexpr Os kThisOs = Os::macOS;
#else
inline constexpr Os kThisOs = Os::gnuLinux;
#endif

inline constexpr const char* kProduct = "kelvo";

struct ServerAddresses {
  std::string versionFile;
  std::string packageFolder;
  std::string package;
  std::string signature;  // the detached signature beside the package
};

// `base` is the update server's folder URL without a trailing "/".
ServerAddresses serverAddresses(Os os, const std::string& base);

struct InstallLayout {
  std::string executable;  // the running program, absolute
  std::string bundle;      // the folder the package unpacks into
  std::string packageFile;  // beside the bundle: bundle + ".tmp"
  std::string script;       // beside the bundle: bundle + "update.sh"
  std::string staging;      // beside the bundle: bundle + ".staging", the package unpacked
  std::string retired;      // beside the bundle: bundle + ".old", replaced entries until all are in
};

// Linux: the folder holding the executable. macOS: the path up to its first
// ".app", with ".app". Empty when the executable lies in no bundle.
std::string bundlePathOf(Os os, const std::string& executable);

InstallLayout installLayout(Os os, const std::string& executable);

}  // namespace kelvo::update
