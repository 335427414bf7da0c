#pragma once
// The window draws without the GPU (the view's hardware acceleration is off),
// yet GTK and WebKit's side of the view each open the GL driver when they start
// all the same: GTK to pick GL-capable visuals, WebKit to learn the GPU it would
// hand to its web process. On Mesa that maps the whole driver with LLVM, about
// 25 MB of the window's program, for nothing it draws. While an object of this
// class lives, both find GL switched off; it lives until the view exists.
//
// It switches GL off through the environment, so it must be made before any
// other thread starts: adding a variable may move the whole environment while
// another thread reads it (a proxy setting, a child's start). Putting the
// environment back later only replaces or removes entries in place.
//
// Only this process goes without: the web process is started later, from the
// environment as it was, and paints with its own GL display as before.
#include <optional>
#include <string>
#include <vector>

namespace kelvo::shell {

class WithoutGl {
 public:
  WithoutGl();
  ~WithoutGl();
  WithoutGl(const WithoutGl&) = delete;
  WithoutGl& operator=(const WithoutGl&) = delete;

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  void set(const char* name, const char* value);
  std::vector<Saved> saved_;
};

}  // namespace kelvo::shell
