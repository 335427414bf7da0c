/*
 * Blocks, awaits and unblocks one shared set of signals, so the three steps cannot disagree about
 * its members.
 */
#include "shell/process_signals.h"

#include <pthread.h>

#include <csignal>

namespace kelvo::shell {
namespace {
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void blockStopSignals() {
  std::signal(SIGPIPE, SIG_IGN);  // a closed page or child must not end the process
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The signals must already be blocked, as sigwait() requires; one that arrived during start-up is
// still pending and ends the wait at once.
void waitForStopSignal() {
  const sigset_t set = stopSignals();
  int signal = 0;
  sigwait(&set, &signal);
}

void unblockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace kelvo::shell
