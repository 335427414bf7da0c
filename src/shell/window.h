#pragma once
// The native window: a web view showing the page from the loopback server.
// Runs on the main thread and returns when the window has been closed.
#include <functional>
#include <memory>
#include <string>

#include "shell/shell_context.h"

namespace kelvo::shell {

struct WindowOptions {
  std::string title = "ZuvaAI";
  int width = 1024;   // also the minimum
  int height = 768;   // also the minimum
  std::string address;  // the first page to open
  // Lets a WebDriver (WebKitWebDriver, which starts the program with --automation)
  // drive the window's own page. Off unless the program was started that way.
  bool automation = false;
  // Asked on the window's thread when the person closes the window: true keeps
  // it open, the program having asked the page instead (jobs still run).
  std::function<bool()> holdClose;
  // Called on the window's thread once the view exists and before it starts
  // its web process.
  std::function<void()> viewMade;
};

// `onStartup` is called once, on a thread of its own, when the window exists.
// Returns an error text, or "" after a normal close.
std::string runWindow(const WindowOptions& options,
                      const std::function<void(std::shared_ptr<ShellContext>)>& onStartup);

}  // namespace kelvo::shell
