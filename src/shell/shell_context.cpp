/*
 * Keeps one process-wide context in an atomic shared pointer, so a reader on another thread gets
 * null or a context that stays alive while held.
 */
#include "shell/shell_context.h"

#include <atomic>

namespace kelvo::shell {
namespace {
std::atomic<std::shared_ptr<ShellContext>>& slot() {
  static std::atomic<std::shared_ptr<ShellContext>> instance;
  return instance;
}
}  // namespace

void setContext(std::shared_ptr<ShellContext> context) { slot().store(std::move(context)); }

std::shared_ptr<ShellContext> context() { return slot().load(); }

}  // namespace kelvo::shell
