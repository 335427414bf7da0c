#include "shell/opener.h"

#include "media/process.h"

namespace kelvo::shell {

void openInFileBrowser(const std::string& folder) {
  // Started and left to run; a desktop without an opener simply shows nothing.
  media::ProcessSpec spec;
  spec.program = "xdg-open";
  spec.args = {folder};
  spec.output = media::OutputMode::discard;
  spec.searchPath = true;
  media::spawnDetached(spec);
}

}  // namespace kelvo::shell
