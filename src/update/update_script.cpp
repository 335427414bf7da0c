#include "update/update_script.h"

#include <fcntl.h>

#include <unistd.h>

#include "update/shell_quote.h"
#include "util/fd.h"
#include "util/posix_io.h"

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
  if (!file) return util::osError("open", path);
  if (!util::writeAll(file.get(), text)) return util::osError("write", path);
  if (::close(file.release()) != 0) return util::osError("close", path);
  return "";
}

}  // namespace kelvo::update
