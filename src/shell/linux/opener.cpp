#include "shell/opener.h"

#include "media/process.h"

namespace kelvo::shell {

void openInFileBrowser(const std::string& folder) {
  // Started and left to run; a desktop without an opener simply shows nothing.
  media::Command command;
  command.program = "xdg-open";
  command.args = {folder};
  command.output = media::OutputMode::discard;
  command.searchPath = true;
  media::spawnDetached(command);
}

}  // namespace kelvo::shell
