/*
 * Exercises ConfigStore against a real config.yaml in a temporary folder: the defaults of a first
 * start, reading hand-written files, saving, and a save that fails. A test usually loads a store,
 * changes it and then looks at both the values in memory and the text on disk. Where persistence
 * matters, a second store loads the same folder, standing in for a restart of the program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "config/config_store.h"
#include "support/temp_dir.h"

namespace {

using kelvo::config::ConfigStore;
using kelvo::config::toJson;
using kelvo::testing::TempDir;

// HOME points at the temporary folder during each test, so the default download folder depends on
// what the test creates there and not on the machine.
class ConfigStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    savedHome_ = home ? home : "";
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", savedHome_.c_str(), 1); }

  TempDir dir_;
  std::string savedHome_;
};

TEST_F(ConfigStoreTest, FirstStartCreatesTheFileWithTheFiveDefaults) {
  // Has to exist before load: the default names this folder only when it is there, as the next
  // test shows.
  std::filesystem::create_directory(dir_ / "Downloads");
  ConfigStore store(dir_.path());
  store.load();

  const std::string downloads = (dir_ / "Downloads").string();
  EXPECT_EQ(toJson(store.all()), "{\"acodec\":\"copy\",\"download_dir\":\"" + downloads +
                                     "\",\"download_threads\":\"3\",\"network\":\"online\",\"vcodec\":\"copy\"}");
  // The 3 is quoted because YAML would otherwise read it as a number; the other defaults need no
  // quotes. Keys come out in alphabetical order.
  EXPECT_EQ(dir_.read("config.yaml"), "acodec: copy\ndownload_dir: " + downloads +
                                          "\ndownload_threads: \"3\"\nnetwork: online\nvcodec: copy\n");
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "config.yaml").c_str(), &st), 0);
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old one straight
  // back. With a umask of 077, the expected mode is 0644 & ~077 = 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST_F(ConfigStoreTest, MissingDownloadsFolderGivesAnEmptyFolderWrittenAsQuotes) {
  ConfigStore store(dir_.path());
  store.load();
  EXPECT_EQ(store.get("download_dir"), "");
  EXPECT_NE(dir_.read("config.yaml").find("download_dir: \"\"\n"), std::string::npos);
}

TEST_F(ConfigStoreTest, InvalidYamlRunsOnDefaultsAndKeepsTheFileUntilTheFirstSave) {
  const std::string broken = "download_dir: [unclosed\n  : : :\n";
  dir_.write("config.yaml", broken);
  ConfigStore store(dir_.path());
  store.load();
  EXPECT_EQ(store.get("download_threads"), "3");
  EXPECT_EQ(store.get("vcodec"), "copy");
  // Loading must not write the defaults over a file it can't parse, or a typing mistake would cost
  // the user the whole file.
  EXPECT_EQ(dir_.read("config.yaml"), broken);

  ASSERT_TRUE(store.save());
  EXPECT_NE(dir_.read("config.yaml").find("download_threads: \"3\""), std::string::npos);
}

TEST_F(ConfigStoreTest, HandWrittenValuesReadBackAsText) {
  dir_.write("config.yaml", "Download_Threads: 4\nnetwork: local\nflag: true\nempty:\nMy_Key: x\n");
  ConfigStore store(dir_.path());
  store.load();
  EXPECT_EQ(store.get("download_threads"), "4");
  // Keys are found whatever their case, both in the file and in the call.
  EXPECT_EQ(store.get("DOWNLOAD_THREADS"), "4");
  EXPECT_EQ(store.get("flag"), "true");
  EXPECT_EQ(store.get("empty"), "");
  EXPECT_EQ(store.get("my_key"), "x");
  EXPECT_EQ(store.get("unknown"), "");
  EXPECT_EQ(store.get("vcodec"), "") << "a readable file is taken as it is, without defaults";
}

TEST_F(ConfigStoreTest, SavedValuesSurviveARestartAndUnsavedOnesDoNot) {
  ConfigStore first(dir_.path());
  first.load();
  first.set("download_dir", "/data/a & b <c>");
  first.set("Custom_Name", "007");
  ASSERT_TRUE(first.save());
  first.set("network", "local");  // never saved

  ConfigStore second(dir_.path());
  second.load();
  EXPECT_EQ(second.get("download_dir"), "/data/a & b <c>");
  // Still text after the round trip: read as a number, it would have come back as 7.
  EXPECT_EQ(second.get("custom_name"), "007");
  EXPECT_EQ(second.get("network"), "online");
  const std::string json = toJson(second.all());
  EXPECT_NE(json.find("\"download_dir\":\"/data/a \\u0026 b \\u003cc\\u003e\""), std::string::npos) << json;
}

TEST_F(ConfigStoreTest, ValuesThatLookTypedAreQuotedSoTheyReadBackAsTheSameText) {
  ConfigStore store(dir_.path());
  store.load();
  // Written bare, most of these would come back as a number, a boolean, null, a comment or trimmed
  // text.
  const char* values[] = {"3", "-1.5", "1e3", "true", "no", "null", "~", "", "0x1F", ": colon", "# hash",
                          "'single'", "\"double\"", "multi\nline", "  padded  ", "路径/下载"};
  for (std::size_t i = 0; i < std::size(values); ++i) store.set("k" + std::to_string(i), values[i]);
  ASSERT_TRUE(store.save());
  ConfigStore reread(dir_.path());
  reread.load();
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(reread.get("k" + std::to_string(i)), values[i]) << dir_.read("config.yaml");
  }
}

TEST_F(ConfigStoreTest, AFailedSaveLeavesTheOldFileIntact) {
  ConfigStore store(dir_.path());
  store.load();
  const std::string before = dir_.read("config.yaml");
  store.set("download_dir", "/elsewhere");
  // Fails only the rename, the step that would put the new text in place of the old file.
  store.setRenameForTests([](const char*, const char*) {
    errno = EIO;
    return -1;
  });
  EXPECT_FALSE(store.save());
  EXPECT_EQ(dir_.read("config.yaml"), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.yaml.tmp"));
  EXPECT_EQ(store.get("download_dir"), "/elsewhere") << "memory keeps the change";
}

}  // namespace
