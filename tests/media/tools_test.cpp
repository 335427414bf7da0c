// Tool provisioning from an asset set made in the test, into a private tool
// folder below an XDG_RUNTIME_DIR of the test's own. The fatal cases run in a
// child process.
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "media/tools.h"
#include "media_support.h"
#include "util/fd.h"

namespace kelvo::media {
namespace {

using mediatest::TempDir;
using Files = std::map<std::string, std::string_view>;

// Sets or unsets one environment variable for as long as the object lives and then puts the
// earlier state back, so a test can point provisioning at its own folders without changing what
// later tests see.
class EnvScope {
 public:
  // A null `value` unsets the variable, while "" sets it to an empty text. toolDirectory's table
  // below needs both cases.
  EnvScope(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the pointer from getenv may no longer hold it after
    // the setenv or unsetenv that follows.
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the scope; the callers here pass string
  // literals.
  const char* name_;
  // Empty when the variable was not set at all, which the destructor restores by unsetting it; a
  // variable that was set but empty is saved as "" and set again.
  std::optional<std::string> saved_;
};

// The tool folder below `runtime`, as provisioning names it.
class RuntimeScope {
 public:
  // setenv copies the text, so `runtime` may be a temporary that is gone once the scope has been
  // built.
  explicit RuntimeScope(const std::string& runtime) : scope_("XDG_RUNTIME_DIR", runtime.c_str()) {}
  EnvScope scope_;
};

// Masking with 07777 drops the file type and keeps the permission, set-id and sticky bits: a
// regular file's 0100755 becomes 0755. The status starts zeroed, so a path that cannot be read
// gives 0 and fails every comparison with a real mode.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// Local date and time, a blank, the message with the error right after its colon.
constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// The page is an asset that is no tool; it is here so that the folder listing below would show it
// if provisioning wrote out more than the tools.
const std::map<std::string, std::string_view> kTools = {
    {"assets/ffmpeg", "ffmpeg bytes"},
    {"assets/ytdlp", "ytdlp bytes"},
    {"frontend/dist/index.html", "<html></html>"},
};

// An absolute XDG_RUNTIME_DIR wins, with or without a trailing "/". Unset, empty and relative
// values all fall back to the cache folder below HOME, and TMPDIR is set only to show that it has
// no say.
TEST(ToolDirectory, IsPrivateToTheUserAndNeverTheSharedTemporaryFolder) {
  const EnvScope home("HOME", "/home/u");
  const EnvScope tmpdir("TMPDIR", "/tmp");
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"/run/user/1000", "/run/user/1000/kelvo"},
      {"/run/user/1000/", "/run/user/1000/kelvo"},
      {nullptr, "/home/u/.cache/kelvo"},
      {"", "/home/u/.cache/kelvo"},
      {"relative/dir", "/home/u/.cache/kelvo"},
  };
  for (const auto& [value, expected] : cases) {
    // Ends with each pass of the loop, so every row starts from the same environment.
    const EnvScope runtime("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(toolDirectory(), expected) << (value ? value : "unset");
  }
}

TEST(Provisioning, WritesBothToolsExecutableIntoAFolderOnlyTheUserCanEnter) {
  TempDir runtime;
  const RuntimeScope scope(runtime.path().string() + "/");  // a trailing "/" gives no double separator
  const std::filesystem::path dir = runtime / "kelvo";
  ToolSlots slots;
  provisionTools(assets::AssetSet(kTools), slots);
  EXPECT_EQ(modeOf(dir), 0700u);

  EXPECT_EQ(slots.ffmpeg.get(), dir / "ffmpeg");
  EXPECT_EQ(slots.ytdlp.get(), dir / "ytdlp");
  EXPECT_EQ(mediatest::readFile(dir / "ffmpeg"), "ffmpeg bytes");
  EXPECT_EQ(mediatest::readFile(dir / "ytdlp"), "ytdlp bytes");
  EXPECT_EQ(modeOf(dir / "ffmpeg"), 0755u);
  EXPECT_EQ(modeOf(dir / "ytdlp"), 0755u);
  // Nothing but the two tools is left behind: no half-written names.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  // directory_iterator gives names in no fixed order, so they are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ffmpeg", "ytdlp"}));
}

TEST(Provisioning, KeepsAnExistingToolUnchangedAndStillPublishesIt) {
  TempDir runtime;
  const RuntimeScope scope(runtime.path());
  const std::filesystem::path dir = runtime / "kelvo";
  std::filesystem::create_directory(dir);
  // The content and the mode both differ from what provisioning would write. If it replaced the
  // file, or merely made it executable, one of the two checks below would fail.
  mediatest::writeFile(dir / "ffmpeg", "an older release", 0600);
  ToolSlots slots;
  provisionTools(assets::AssetSet(kTools), slots);
  EXPECT_EQ(slots.ffmpeg.get(), dir / "ffmpeg");
  EXPECT_EQ(mediatest::readFile(dir / "ffmpeg"), "an older release");
  EXPECT_EQ(modeOf(dir / "ffmpeg"), 0600u);
  // Each tool is judged by itself: the missing one is still written although the other was kept.
  EXPECT_EQ(mediatest::readFile(dir / "ytdlp"), "ytdlp bytes");
}

TEST(Provisioning, APathNamingBothToolsCountsAsFfmpegAndEachPathIsPublishedOnce) {
  TempDir runtime;
  const RuntimeScope scope(runtime.path());
  const std::filesystem::path dir = runtime / "kelvo";
  // The map iterates in sorted order, so "assets/ffmpeg" comes before "assets/ffmpeg-ytdlp.txt".
  // The second path names both tools and counts as ffmpeg, whose file already exists by then and
  // so keeps "first".
  const std::map<std::string, std::string_view> files = {
      {"assets/ffmpeg", "first"}, {"assets/ffmpeg-ytdlp.txt", "second"}, {"assets/ytdlp", "y"}};
  ToolSlots slots;
  provisionTools(assets::AssetSet(files), slots);
  EXPECT_EQ(mediatest::readFile(dir / "ffmpeg"), "first");
  EXPECT_EQ(slots.ffmpeg.get(), dir / "ffmpeg");
  EXPECT_EQ(slots.ytdlp.get(), dir / "ytdlp");
}

TEST(Provisioning, AnAssetSetWithoutToolsPublishesNothing) {
  TempDir runtime;
  const RuntimeScope scope(runtime.path());
  ToolSlots slots;
  // A slot that nothing was published to reads as an empty text.
  provisionTools(assets::AssetSet(Files{{"frontend/dist/index.html", "x"}}), slots);
  EXPECT_EQ(slots.ffmpeg.get(), "");
  EXPECT_EQ(slots.ytdlp.get(), "");
}

TEST(Provisioning, MakesAnOpenToolFolderPrivateAndSweepsStalePartialFiles) {
  TempDir runtime;
  const RuntimeScope scope(runtime.path());
  const std::filesystem::path dir = runtime / "kelvo";
  // The umask may cut the mode of a new folder, so chmod then sets 0777 outright.
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  // A process that has ended, and one that runs (this one's parent).
  const pid_t ended = ::fork();
  // _exit leaves the child without running destructors, which would otherwise delete the temporary
  // folder under the parent. The waitpid after it reaps the child; until then its process id would
  // still be in use.
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // The number after "partial-" is the id of the writing process, and it decides whether the file
  // is swept: one whose writer has ended goes, one whose writer still runs stays.
  const std::string stale = "ytdlp.partial-" + std::to_string(ended);
  const std::string live = "ffmpeg.partial-" + std::to_string(::getppid());
  mediatest::writeFile(dir / stale, "half a tool");
  mediatest::writeFile(dir / live, "being written by another start");
  // A link planted under the name this process writes to is never followed.
  TempDir outside;
  mediatest::writeFile(outside / "victim", "keep me");
  // Had the write gone through this link, "ffmpeg bytes" would have replaced the victim's "keep
  // me".
  std::filesystem::create_symlink(outside / "victim", dir / ("ffmpeg.partial-" + std::to_string(::getpid())));

  ToolSlots slots;
  provisionTools(assets::AssetSet(kTools), slots);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir / stale));
  EXPECT_TRUE(std::filesystem::exists(dir / live));
  EXPECT_EQ(mediatest::readFile(outside / "victim"), "keep me");
  EXPECT_EQ(mediatest::readFile(dir / "ffmpeg"), "ffmpeg bytes");
  EXPECT_EQ(slots.ytdlp.get(), dir / "ytdlp");
}

// A file mapped read-only and private, as the loader maps the executable's image.
class MappedFile {
 public:
  // `size_` is declared before `address_` and set in the initialiser list, so it is ready for the
  // mmap call in the body.
  explicit MappedFile(const std::filesystem::path& path) : size_(std::filesystem::file_size(path)) {
    // The descriptor may close at the end of the constructor, since a mapping stays valid without
    // it.
    const util::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    address_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, file.get(), 0);
    // A constructor that throws never gets its destructor run, so munmap is not called with
    // MAP_FAILED.
    if (address_ == MAP_FAILED) throw std::runtime_error("mmap " + path.string());
  }
  ~MappedFile() { ::munmap(address_, size_); }
  // A copy would unmap the same range a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

  // Kibibytes of the mapping in this process's memory, as /proc/self/smaps counts them.
  long residentKib() const {
    std::ifstream smaps("/proc/self/smaps");
    std::ostringstream start;
    // smaps writes addresses in hexadecimal without "0x". The "-" ends the number, so a longer
    // address with the same leading digits cannot match.
    start << std::hex << reinterpret_cast<std::uintptr_t>(address_) << '-';
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
      // A mapping's first line starts with its address range; its fields follow.
      if (line.find('-') < line.find(' ')) inside = line.rfind(start.str(), 0) == 0;
      // For "Rss:     4096 kB" the text after the colon is parsed: stol skips the blanks and stops
      // at " kB", giving 4096.
      if (inside && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
    }
    // The mapping was not found. Every lower bound in the test below is 0 or more, so -1 cannot
    // pass for "nothing resident".
    return -1;
  }

 private:
  std::size_t size_;
  void* address_;
};

TEST(Provisioning, HandsBackTheWrittenToolsPagesOnlyWhenTheSetLivesInTheExecutablesImage) {
  constexpr std::size_t kSize = 4 << 20;
  // The page size in KiB: pages of 4096 bytes give 4, so at most 8 KiB of the 4096 KiB may stay
  // resident in the image case.
  const long page = ::sysconf(_SC_PAGESIZE) / 1024;
  struct Case {
    assets::Backing backing;
    long residentAtMost;  // KiB after provisioning
    long residentAtLeast;
  };
  // From the image, only the first and last pages stay (they hold bytes outside
  // the tool); from ordinary memory everything stays.
  const std::vector<Case> cases = {
      {assets::Backing::ExecutableImage, 2 * page, 0},
      {assets::Backing::Memory, kSize / 1024, kSize / 1024},
  };
  for (const auto& [backing, atMost, atLeast] : cases) {
    SCOPED_TRACE(backing == assets::Backing::Memory ? "memory" : "image");
    TempDir runtime;
    const RuntimeScope scope(runtime.path());
    std::string content(kSize, '\0');
    // The pattern repeats every 251 bytes, which does not divide a page size, so neighbouring
    // pages differ and a page written to the wrong place would show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    mediatest::writeFile(runtime / "image", content);
    const MappedFile image(runtime / "image");
    // The tool starts and ends inside a page, with other bytes around it.
    const std::string_view tool = image.bytes().substr(100, kSize - 200);
    ASSERT_EQ(tool, std::string_view(content).substr(100, kSize - 200));  // every page read in
    // The starting point for the measurement: without it, a low figure afterwards could mean that
    // the pages had never been read in.
    ASSERT_EQ(image.residentKib(), static_cast<long>(kSize / 1024));

    ToolSlots slots;
    provisionTools(assets::AssetSet(Files{{"assets/ytdlp", tool}}, backing), slots);
    // Measured before the comparison of the whole image below, which touches every page and so
    // reads the dropped ones back in.
    const long resident = image.residentKib();
    EXPECT_LE(resident, atMost);
    EXPECT_GE(resident, atLeast);
    EXPECT_EQ(mediatest::readFile(runtime / "kelvo" / "ytdlp"), tool);
    // What was handed back reads the same as before, from the file.
    EXPECT_EQ(image.bytes(), content);
  }
}

TEST(ProvisioningDeathTest, AToolFolderThatIsNotTheUsersOwnEndsTheProcess) {
  // In this style the child starts the test program anew and runs the test up to the EXPECT_EXIT,
  // so its temporary folder can differ from the parent's. The patterns therefore match the path
  // with ".*".
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir runtime;
  const RuntimeScope scope(runtime.path());
  const std::filesystem::path dir = runtime / "kelvo";
  TempDir elsewhere;
  // The link leads to a real folder that the user owns, so the refusal has to come from looking at
  // the link itself and not at its target.
  std::filesystem::create_symlink(elsewhere.path(), dir);
  EXPECT_EXIT(
      {
        ToolSlots slots;
        provisionTools(assets::AssetSet(kTools), slots);
      },
      ::testing::ExitedWithCode(1), std::string(kStamp) + "Error writing to file:.*/kelvo is not a folder\n$");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "ffmpeg"));

  // Removes the link and not the folder it leads to, which frees the name for a real folder.
  std::filesystem::remove(dir);
  std::filesystem::create_directory(dir);
  // Skipping leaves the test here, so a run without the right to change owners has still checked
  // the link case above.
  if (::chown(dir.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "another user's folder needs root to be made";
  EXPECT_EXIT(
      {
        ToolSlots slots;
        provisionTools(assets::AssetSet(kTools), slots);
      },
      ::testing::ExitedWithCode(1), std::string(kStamp) + "Error writing to file:.*/kelvo belongs to another user\n$");
  EXPECT_FALSE(std::filesystem::exists(dir / "ffmpeg"));
}

TEST(IsFileExist, IsTrueOnlyWhenTheStatusCanBeRead) {
  TempDir dir;
  // Reading a file's status needs access to its folder, not to the file, so mode 0000 still counts
  // as existing.
  mediatest::writeFile(dir / "f", "x", 0000);
  EXPECT_TRUE(IsFileExist(dir / "f"));
  EXPECT_TRUE(IsFileExist(dir.path().string()));
  EXPECT_FALSE(IsFileExist(dir / "missing"));
  // A path below a plain file fails with a different error than a missing name, and both must give
  // false.
  EXPECT_FALSE(IsFileExist(dir / "f/below-a-file"));
}


TEST(ProvisioningDeathTest, AnUnwritableToolDirectoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  mediatest::writeFile(dir / "a-file", "x");
  const RuntimeScope scope(dir / "a-file/sub");  // no folder can be made below a file, not even by root
  EXPECT_EXIT(
      {
        ToolSlots slots;
        provisionTools(assets::AssetSet(kTools), slots);
      },
      ::testing::ExitedWithCode(1),
      std::string(kStamp) + "Error writing to file:mkdir .*a-file/sub/kelvo: Not a directory\n$");
}

TEST(ProvisioningDeathTest, AToolThatIsADirectoryOfTheAssetSetEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  const RuntimeScope scope(dir.path());
  EXPECT_EXIT(
      {
        ToolSlots slots;
        provisionTools(assets::AssetSet(Files{{"assets/ffmpeg/bin/ffmpeg", "x"}}), slots);
      },
      ::testing::ExitedWithCode(1), std::string(kStamp) + "Error reading embedded file:open assets/ffmpeg: .*\n$");
}

}  // namespace
}  // namespace kelvo::media
