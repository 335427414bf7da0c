// Window mode loads the window from libkelvo-window.so beside the executable;
// headless runs never map GTK or WebKit (about 40 MB resident) at all.
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "shell/window.h"

namespace kelvo::shell {
namespace {

constexpr const char* kModuleName = "libkelvo-window.so";
constexpr const char* kEntryPoint = "kelvo_run_window";

using RunWindow = std::string (*)(const WindowOptions&, const std::function<void(std::shared_ptr<ShellContext>)>&);

}  // namespace

std::string runWindow(const WindowOptions& options,
                      const std::function<void(std::shared_ptr<ShellContext>)>& onStartup) {
  std::error_code failure;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", failure);
  if (failure) return "cannot find the program's folder: " + failure.message();
  const std::string path = (executable.parent_path() / kModuleName).string();
  // Local: the toolkit's symbols stay out of everyone else's way. Never closed:
  // the window's context object outlives the window (the program keeps it, and
  // a late bridge call may still reach it) and its code lives in the module;
  // GTK cannot be unloaded either.
  void* const module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return std::string("cannot load the window: ") + ::dlerror();
  const auto run = reinterpret_cast<RunWindow>(::dlsym(module, kEntryPoint));
  if (!run) return std::string("cannot load the window: ") + ::dlerror();
  return run(options, onStartup);
}

}  // namespace kelvo::shell
