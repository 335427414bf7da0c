#pragma once
// The handle of the running shell: window operations and native dialogs. It is
// stored once by App::onStartup and read by every later operation.
#include <memory>
#include <string>

namespace kelvo::shell {

struct DialogResult {
  std::string path;   // "" when cancelled
  std::string error;  // non-empty when the dialog failed
};

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  virtual void unminimiseWindow() = 0;
  virtual void showWindow() = 0;
  // Closes the window, which ends the program; returns at once.
  virtual void closeWindow() = 0;
  // Both block the calling thread until the dialog closes; one dialog at a time.
  virtual DialogResult openFileDialog(const std::string& filterName, const std::string& patterns) = 0;
  virtual DialogResult chooseFolderDialog() = 0;
  // Whether the person is looking at the window: it has the keyboard focus.
  virtual bool windowFocused() = 0;
  // A notification on the desktop; pressing it brings the window to the front.
  // Not waited for; a desktop without a notification service shows nothing.
  virtual void notifyDesktop(const std::string& heading, const std::string& body) = 0;
};

// Published as a whole; empty until the start-up callback has stored it.
void setContext(std::shared_ptr<ShellContext> context);
std::shared_ptr<ShellContext> context();

}  // namespace kelvo::shell
