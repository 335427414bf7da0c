#include "update/update_script.h"

#include <fcntl.h>

#include <unistd.h>

#include "update/shell_quote.h"
#include "util/fd.h"
#include "util/posix_io.h"

namespace kelvo::update {

std::string updateScript(const InstallLayout& layout) {
  // The package is unpacked beside the bundle first: a failed unpack leaves
  // the installed program as it was and starts nothing. Only a complete
  // unpack is renamed into place, entry by entry, the replaced entries kept
  // until all are in (and put back should a rename fail).
  return "#!/bin/bash\n"
         "sleep 1\n"
         "bundle=" + shellQuote(layout.bundle) + "\n"
         "staging=" + shellQuote(layout.staging) + "\n"
         "retired=" + shellQuote(layout.retired) + "\n"
         "rm -rf -- \"$staging\" \"$retired\" && mkdir -p -- \"$staging\" \"$retired\" || exit 1\n"
         "unzip -qq -o " + shellQuote(layout.packageFile) + " -d \"$staging\" || exit 1\n"
         "shopt -s dotglob nullglob\n"
         "placed=()\n"
         "restore() {\n"
         "  for name in \"${placed[@]}\"; do rm -rf -- \"$bundle/$name\"; done\n"
         "  for entry in \"$retired\"/*; do mv -f -- \"$entry\" \"$bundle/${entry##*/}\"; done\n"
         "  exit 1\n"
         "}\n"
         "for entry in \"$staging\"/*; do\n"
         "  name=${entry##*/}\n"
         "  if [[ -e \"$bundle/$name\" || -L \"$bundle/$name\" ]]; then\n"
         "    mv -- \"$bundle/$name\" \"$retired/$name\" || restore\n"
         "  fi\n"
         "  mv -- \"$entry\" \"$bundle/$name\" || restore\n"
         "  placed+=(\"$name\")\n"
         "done\n"
         "rm -rf -- \"$staging\" \"$retired\"\n"
         "exec " + shellQuote(layout.executable) + "\n";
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
