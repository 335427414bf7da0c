#include "shell/headless.h"

#include <csignal>

#include "log/log.h"
#include "shell/process_signals.h"

namespace kelvo::shell {

void runHeadless(const std::string& address) {
  // One line that starts with the address, so a script can take it.
  log::console(address);
  waitForStopSignal();
}

}  // namespace kelvo::shell
