#pragma once
// Switches the test process to a locale that writes numbers with a decimal
// comma (as GTK does for a German desktop), and back to "C" at the end of the
// scope. When the system has no such locale, one is generated with localedef
// into the build folder and found through LOCPATH (no root needed).
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/machine_needs.h"

namespace kelvo::testing {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

class CommaLocale {
 public:
  CommaLocale() {
    if (const char* old = std::getenv("LOCPATH")) savedLocpath_ = old;
    active_ = std::setlocale(LC_ALL, kCommaLocale) != nullptr;
    if (active_) return;
    const std::filesystem::path folder = std::filesystem::path(KELVO_BINARY).parent_path() / "test-locales";
    std::filesystem::create_directories(folder);
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder / kCommaLocale).string() + "' >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    ::setenv("LOCPATH", folder.c_str(), 1);
    active_ = std::setlocale(LC_ALL, kCommaLocale) != nullptr;
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    if (savedLocpath_) {
      ::setenv("LOCPATH", savedLocpath_->c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // False when the locale could not be made; the test then skips (or, under
  // ./test.sh, fails) with `whyNot`.
  bool active() const { return active_; }
  static std::string whyNot() {
    return std::string("the locale ") + kCommaLocale +
           " is not installed and localedef could not generate it (are the locales package's sources installed?)";
  }

 private:
  bool active_ = false;
  std::optional<std::string> savedLocpath_;
};

}  // namespace kelvo::testing
