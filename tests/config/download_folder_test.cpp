// The default download folder: the desktop's XDG download folder (localized
// names included) when it exists, else ~/Downloads, else none.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "config/config_store.h"
#include "config/download_folder.h"
#include "support/temp_dir.h"

namespace kelvo::config {
namespace {

using kelvo::testing::TempDir;
namespace fs = std::filesystem;

// Sets an environment variable, or unsets it when the value is null, and restores the earlier
// state when the scope ends, even if an assertion leaves the test early.
class EnvironmentScope {
 public:
  EnvironmentScope(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, as setenv may invalidate getenv's pointer. An
    // empty optional means the variable was unset, which differs from set but empty.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentScope() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the scope; the tests pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(XdgDownloadDir, ReadsTheFileAsXdgUserDirDoes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // Each text is read with /home/u as the home folder. A trailing slash is dropped, so
  // "/data/incoming/" gives /data/incoming, and "$HOME/" comes down to the home folder itself,
  // which counts as no setting.
  const std::vector<Case> cases = {
      {"home-relative, localized", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
                                   "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "/home/u/下载"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/data/incoming/\"\n", "/data/incoming"},
      {"blank, no line end", "XDG_DOWNLOAD_DIR=\"$HOME/My Files\"", "/home/u/My Files"},
      {"escaped quotation mark", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\"\n", "/home/u/a\"b"},
      {"the later line wins", "XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/u/b"},
      {"the home folder means not set", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
      {"relative paths are not allowed", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/x\n", std::nullopt},
      {"no download line", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", std::nullopt},
      {"another variable with the same start", "XDG_DOWNLOAD_DIRX=\"$HOME/x\"\n", std::nullopt},
      {"$HOME as a prefix of another name", "XDG_DOWNLOAD_DIR=\"$HOMEWORK/x\"\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(xdgDownloadDir(c.text, "/home/u"), c.expected) << c.name;
}

// The steps build on one another: each changes one thing in the same home folder and asks again,
// so their order matters.
TEST(GetDownloadDir, PrefersTheDesktopsFolderThenDownloadsThenNone) {
  TempDir home;
  const EnvironmentScope homeScope("HOME", home.path().c_str());
  const EnvironmentScope configScope("XDG_CONFIG_HOME", nullptr);
  const fs::path localized = home / "下载";
  const fs::path downloads = home / "Downloads";

  // Neither folder exists yet. The result is a pair of folder and error text, and one of the two
  // is empty.
  EXPECT_EQ(getDownloadDir(),
            std::make_pair(std::string(), "download directory does not exist: " + downloads.string()));

  fs::create_directories(home / ".config");
  home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  fs::create_directory(downloads);
  EXPECT_EQ(getDownloadDir().first, downloads.string()) << "the named folder does not exist yet";

  fs::create_directory(localized);
  EXPECT_EQ(getDownloadDir(), std::make_pair(localized.string(), std::string()));

  // With Downloads gone, the localized folder still has to be found by itself, not by way of the
  // fallback.
  fs::remove(downloads);
  EXPECT_EQ(getDownloadDir().first, localized.string());

  TempDir elsewhere;
  // A second scope on the same variable. It is destroyed before configScope, so it first restores
  // the unset state and configScope then restores the value from before the test.
  const EnvironmentScope movedConfig("XDG_CONFIG_HOME", elsewhere.path().c_str());
  elsewhere.write("user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + elsewhere.path().string() + "\"\n");
  // The home's own user-dirs.dirs still names an existing folder, so this answer shows that
  // XDG_CONFIG_HOME decides which file is read.
  EXPECT_EQ(getDownloadDir().first, elsewhere.path().string());
}

TEST(ConfigStore, TheDefaultFolderIsTheDesktopsDownloadFolder) {
  TempDir home;
  const EnvironmentScope homeScope("HOME", home.path().c_str());
  const EnvironmentScope configScope("XDG_CONFIG_HOME", nullptr);
  fs::create_directories(home / ".config");
  // Created before load, since a named folder that doesn't exist is passed over.
  fs::create_directory(home / "Téléchargements");
  home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  ConfigStore store(home.path());
  store.load();
  EXPECT_EQ(store.get("download_dir"), (home / "Téléchargements").string());
}

TEST(ConfigStore, LoadRemovesATemporaryFileLeftByAnInterruptedSave) {
  TempDir dir;
  dir.write("config.yaml", "vcodec: h264\n");
  dir.write("config.yaml.tmp", "vcodec: co");  // a save that never reached its rename
  ConfigStore store(dir.path());
  store.load();
  EXPECT_EQ(store.get("vcodec"), "h264");
  EXPECT_FALSE(fs::exists(dir / "config.yaml.tmp"));
  // The leftover is deleted, not merged, and loading a readable file doesn't rewrite it.
  EXPECT_EQ(dir.read("config.yaml"), "vcodec: h264\n");
}

}  // namespace
}  // namespace kelvo::config
