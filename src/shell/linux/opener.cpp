#include "shell/opener.h"

#include "process/process.h"

namespace kelvo::shell {

void openInFileBrowser(const std::string& folder) {
  // Started and left to run; a desktop without an opener simply shows nothing.
  process::Command command;
  command.program = "xdg-open";
  command.args = {folder};
  command.output = process::OutputMode::discard;
  command.searchPath = true;
  process::spawnDetached(command);
}

}  // namespace kelvo::shell
