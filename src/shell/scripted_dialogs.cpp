#include "shell/scripted_dialogs.h"

#include <fstream>

namespace kelvo::shell {

ScriptedDialogs::ScriptedDialogs(std::shared_ptr<ShellContext> inner, std::string answersFile)
    : inner_(std::move(inner)), answersFile_(std::move(answersFile)) {}

void ScriptedDialogs::unminimiseWindow() { inner_->unminimiseWindow(); }
void ScriptedDialogs::showWindow() { inner_->showWindow(); }

DialogResult ScriptedDialogs::openFileDialog(const std::string&, const std::string&) { return nextAnswer(); }
DialogResult ScriptedDialogs::chooseFolderDialog() { return nextAnswer(); }

DialogResult ScriptedDialogs::nextAnswer() {
  // Read afresh each time, so a test may append answers while the program runs.
  std::lock_guard lock(mutex_);
  std::ifstream file(answersFile_);
  std::string line;
  for (std::size_t i = 0; i <= asked_; ++i) {
    if (!std::getline(file, line)) {
      line.clear();
      break;
    }
  }
  ++asked_;
  return {line, ""};
}

}  // namespace kelvo::shell
