// Entry point; replaced by the shell start-up.
#include "config/config.h"
#include "log/log.h"

int main() {
  kelvo::log::open(".");
  kelvo::config::initConfig();
  return 0;
}
