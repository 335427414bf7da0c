#pragma once
// Stop signals are taken by the main thread alone: they are blocked before any
// other thread starts, so every later thread inherits the mask.
namespace kelvo::shell {

void blockStopSignals();   // call first thing in main
void waitForStopSignal();  // headless: returns on SIGINT, SIGTERM or SIGHUP
void unblockStopSignals(); // window mode: let the GTK loop see them

}  // namespace kelvo::shell
