#pragma once
// For tests only: answers the dialogs from a file (KELVO_DIALOG_ANSWERS), one
// line per dialog in order, an empty line (or no line) for a cancel, so the
// page's screens can be driven without a human. What each dialog was asked to
// offer is appended to the file of the same name plus ".asked", one line per
// dialog ("file<TAB>filter name<TAB>patterns" or "folder"), so a test can check it.
// Window operations pass through.
#include <memory>
#include <mutex>
#include <string>

#include "shell/shell_context.h"

namespace kelvo::shell {

class ScriptedDialogs : public ShellContext {
 public:
  ScriptedDialogs(std::shared_ptr<ShellContext> inner, std::string answersFile);

  void unminimiseWindow() override;
  void showWindow() override;
  void closeWindow() override;
  DialogResult openFileDialog(const std::string& filterName, const std::string& patterns) override;
  DialogResult chooseFolderDialog() override;
  bool windowFocused() override { return inner_->windowFocused(); }
  void notifyDesktop(const std::string& heading, const std::string& body) override {
    inner_->notifyDesktop(heading, body);
  }

 private:
  DialogResult nextAnswer(const std::string& asked);

  std::shared_ptr<ShellContext> inner_;
  std::string answersFile_;
  std::mutex mutex_;
  std::size_t asked_ = 0;  // guarded by mutex_
};

// No window: the dialogs fail and the window operations do nothing; nobody
// looks at a window that is not there, and no notification is shown either.
class HeadlessContext : public ShellContext {
 public:
  void unminimiseWindow() override {}
  void showWindow() override {}
  void closeWindow() override {}
  DialogResult openFileDialog(const std::string&, const std::string&) override { return noWindow(); }
  DialogResult chooseFolderDialog() override { return noWindow(); }
  bool windowFocused() override { return false; }
  void notifyDesktop(const std::string&, const std::string&) override {}

 private:
  static DialogResult noWindow() { return {"", "no window in headless mode"}; }
};

}  // namespace kelvo::shell
