#include "update/update_script.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "update/shell_quote.h"
#include "util/fd.h"

namespace kelvo::update {

std::string updateScript(const InstallLayout& layout) {
  return "#!/bin/bash\n"
         "sleep 1\n"
         "unzip -o " + shellQuote(layout.packageFile) + " -d " + shellQuote(layout.bundle) + "\n" +
         shellQuote(layout.executable) + "\n";
}

std::string writeScript(const std::string& path, const std::string& text) {
  constexpr mode_t kScriptMode = 0755;
  util::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kScriptMode));
  if (!file) return "open " + path + ": " + std::strerror(errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "write " + path + ": " + std::strerror(errno);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(file.release()) != 0) return "close " + path + ": " + std::strerror(errno);
  return "";
}

}  // namespace kelvo::update
