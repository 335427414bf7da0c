#include "shell/without_gl.h"

#include <cstdlib>

namespace kelvo::shell {

WithoutGl::WithoutGl() {
  // GTK 3 makes no GL context and asks the X server for no GL visuals.
  set("GDK_GL", "disable");
  // The EGL dispatcher finds no driver, so WebKit's side of the view goes on
  // without a GL display. The dispatcher reads this once, on the process's
  // first EGL call, and keeps what it found for good.
  set("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
}

WithoutGl::~WithoutGl() {
  // In the reverse order: a variable this class added is then the last of the
  // environment, and removing it moves no other variable under a thread that
  // reads the environment meanwhile (a tool's folder, a proxy setting).
  for (auto saved = saved_.rbegin(); saved != saved_.rend(); ++saved) {
    if (saved->value) {
      ::setenv(saved->name.c_str(), saved->value->c_str(), 1);
    } else {
      ::unsetenv(saved->name.c_str());
    }
  }
}

void WithoutGl::set(const char* name, const char* value) {
  const char* old = std::getenv(name);
  saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
  ::setenv(name, value, 1);
}

}  // namespace kelvo::shell
