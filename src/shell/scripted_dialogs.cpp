/*
 * Forwards window operations to the wrapped context but takes dialog results from a text file,
 * using a running count of dialogs as the line index.
 */
#include "shell/scripted_dialogs.h"

#include <fstream>

namespace kelvo::shell {

ScriptedDialogs::ScriptedDialogs(std::shared_ptr<ShellContext> inner, std::string answersFile)
    : inner_(std::move(inner)), answersFile_(std::move(answersFile)) {}

void ScriptedDialogs::unminimiseWindow() { inner_->unminimiseWindow(); }
void ScriptedDialogs::showWindow() { inner_->showWindow(); }

void ScriptedDialogs::closeWindow() { inner_->closeWindow(); }

DialogResult ScriptedDialogs::openFileDialog(const std::string& filterName, const std::string& patterns) {
  return nextAnswer("file\t" + filterName + "\t" + patterns);
}
DialogResult ScriptedDialogs::chooseFolderDialog() { return nextAnswer("folder"); }

DialogResult ScriptedDialogs::nextAnswer(const std::string& asked) {
  std::lock_guard lock(mutex_);
  std::ofstream(answersFile_ + ".asked", std::ios::app) << asked << '\n';
  // Read afresh each time, so a test may append answers while the program runs.
  std::ifstream file(answersFile_);
  std::string line;
  // Reads asked_ + 1 lines and keeps the last: with asked_ at 2, the third line is the answer. A
  // missing file or line gives "", a cancel.
  for (std::size_t i = 0; i <= asked_; ++i) {
    if (!std::getline(file, line)) {
      line.clear();
      break;
    }
  }
  // Counts unanswered dialogs too, so a line appended later for that position is skipped.
  ++asked_;
  return {line, ""};
}

}  // namespace kelvo::shell
