/*
 * Compares the updater's texts, addresses, paths and shell quoting with exact strings, then runs
 * its generated script for real. ScriptRun builds an old install in a temporary folder, zips a
 * package to the path the layout names, writes the script, runs it with bash and looks at the
 * files left behind. The last tests cover removing leftovers and writing the script file.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "update/install_layout.h"
#include "update/leftovers.h"
#include "update/shell_quote.h"
#include "update/update_script.h"
#include "update/update_texts.h"
#include "update_support.h"
#include "support/comma_locale.h"

namespace kelvo::update {
namespace {

using updatetest::q;
using updatetest::run;
namespace fs = std::filesystem;

TEST(UpdateTexts, ConsoleLinesAreWordForWord) {
  EXPECT_EQ(currentVersionLine(), "Current version: 1.4.3");
  EXPECT_EQ(newVersionLine("1.4.2"), "New version 1.4.2 is available!");
  EXPECT_EQ(newVersionLine(""), "New version  is available!");
  EXPECT_EQ(upToDateLine(), "Already up to date.");
  EXPECT_EQ(failedLine("unknown content length"), "Failed to download update: unknown content length");
  EXPECT_EQ(updatedLine("2.0.0"), "Successfully updated to version 2.0.0");
}

TEST(UpdateTexts, ProgressTextRedrawsOneLineWithTwoDecimals) {
  // 99.999 rounds up to 100.00. The text has no line end even at 100; the one expected in
  // progress_test.cpp is added outside this function.
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "\rDownloading... 0.00%"}, {12.5, "\rDownloading... 12.50%"}, {99.999, "\rDownloading... 100.00%"},
      {100, "\rDownloading... 100.00%"}};
  for (const auto& [percentage, text] : cases) EXPECT_EQ(progressText(percentage), text) << percentage;
}

TEST(UpdateTexts, EventPayloadHasSixDecimalsAndAnEscapedVersion) {
  EXPECT_EQ(updateEventPayload("1.4.2", 12.5), R"({"version":"1.4.2","data":12.500000})");
  EXPECT_EQ(updateEventPayload("2.0", 100), R"({"version":"2.0","data":100.000000})");
  // A version text from the server is not trusted to be plain.
  const std::string odd = "1.5\"beta\\\n<b>";
  // Parsing the payload back accepts any valid escaping of the quote, the backslash and the line
  // end.
  const auto parsed = nlohmann::json::parse(updateEventPayload(odd, 50));
  EXPECT_EQ(parsed.at("version"), odd);
  EXPECT_EQ(parsed.at("data"), 50.0);
}

TEST(UpdateTexts, KeepTheDecimalPointUnderACommaLocale) {
  const kelvo::testing::CommaLocale locale;
  KELVO_NEEDS(locale.active(), kelvo::testing::CommaLocale::whyNot());
  // Formatting that follows the locale would write 12,50 here, and 50,000000 in the payload would
  // break the JSON.
  EXPECT_EQ(progressText(12.5), "\rDownloading... 12.50%");
  EXPECT_EQ(updateEventPayload("1.4.2", 50), R"({"version":"1.4.2","data":50.000000})");
}

TEST(InstallLayout, ServerAddressesPerPlatform) {
  const auto onLinux = serverAddresses(Os::gnuLinux, "https://up.example");
  EXPECT_EQ(onLinux.versionFile, "https://up.example/updates/kelvo/version_linux.txt");
  EXPECT_EQ(onLinux.packageFolder, "https://up.example/updates/kelvo/");
  EXPECT_EQ(onLinux.package, "https://up.example/updates/kelvo/kelvo-linux-amd64.zip");
  EXPECT_EQ(onLinux.signature, "https://up.example/updates/kelvo/kelvo-linux-amd64.zip.sig");
  const auto onMac = serverAddresses(Os::macOS, "https://up.example");
  EXPECT_EQ(onMac.versionFile, "https://up.example/updates/kelvo/version_mac.txt");
  EXPECT_EQ(onMac.package, "https://up.example/updates/kelvo/kelvo-mac-amd64.zip");
}

TEST(InstallLayout, PackageAndScriptLieBesideTheBundle) {
  struct Case {
    Os os;
    std::string executable, bundle, package, script;
  };
  // On macOS the bundle ends at the first .app in the path, so the nested x.app does not count; on
  // Linux it is the executable's folder. Suffixes are joined without a separator: /opt/kelvo gives
  // /opt/kelvo.tmp and /opt/kelvoupdate.sh, which lie beside the bundle and not inside it.
  const std::vector<Case> cases = {
      {Os::macOS, "/Applications/kelvo.app/Contents/MacOS/kelvo", "/Applications/kelvo.app", "/Applications/kelvo.app.tmp",
       "/Applications/kelvo.appupdate.sh"},
      {Os::macOS, "/Applications/My Tools.app/x.app/Contents/MacOS/kelvo", "/Applications/My Tools.app",
       "/Applications/My Tools.app.tmp", "/Applications/My Tools.appupdate.sh"},
      {Os::gnuLinux, "/opt/kelvo/kelvo", "/opt/kelvo", "/opt/kelvo.tmp", "/opt/kelvoupdate.sh"},
      {Os::gnuLinux, "/home/a b/Kelvo \"1\"/kelvo", "/home/a b/Kelvo \"1\"", "/home/a b/Kelvo \"1\".tmp",
       "/home/a b/Kelvo \"1\"update.sh"},
  };
  for (const auto& c : cases) {
    const InstallLayout layout = installLayout(c.os, c.executable);
    EXPECT_EQ(layout.executable, c.executable);
    EXPECT_EQ(layout.bundle, c.bundle);
    EXPECT_EQ(layout.packageFile, c.package);
    EXPECT_EQ(layout.script, c.script);
  }
}

TEST(ShellQuote, BashTakesEveryQuotedTextLiterally) {
  const std::vector<std::string> texts = {
      "",          "plain",         "two words",        "it's",          "\"double\"",  "$HOME `id` $(id)",
      "a\\b",      "tab\there",     "new\nline",        "*?[a-z]~",      "'''",         "-n",
      "semi;colon|pipe&amp>out<in", "!history #not a comment"};
  for (const auto& text : texts) {
    // Quoting is tested in two layers: the inner one makes the text a single argument of printf,
    // the outer one makes the whole printf command a single argument of bash -c. The text goes to
    // %s, so it is not read as a format, and no line end is added, so the output must equal it
    // exactly.
    EXPECT_EQ(run("bash -c " + shellQuote("printf %s " + shellQuote(text))), text) << text;
  }
}

// An installed program in a folder whose name needs quoting, and its update
// script run by the real bash and unzip.
class ScriptRun : public ::testing::Test {
 protected:
  // The files stand for different outcomes of an update: data.txt is replaced, old.so disappears
  // with its folder, and settings.txt stays because the package does not contain it. The old and
  // the new kelvo both append a line to marker_, which shows what was started and how often.
  void SetUp() override {
    fs::create_directories(bundle_ / "lib");
    updatetest::writeFile(bundle_ / "kelvo", "#!/bin/sh\necho old >> " + q(marker_.string()) + "\n");
    fs::permissions(bundle_ / "kelvo", fs::perms::owner_all);
    updatetest::writeFile(bundle_ / "data.txt", "old data");
    updatetest::writeFile(bundle_ / "lib" / "old.so", "old library");
    updatetest::writeFile(bundle_ / "settings.txt", "kept: not in the package");
  }

  // A zip of `files` (name, content), the executable among them made runnable.
  void makePackage(const std::vector<std::pair<std::string, std::string>>& files) {
    // Files from an earlier call in the same test stay in this folder and would be packed again.
    const fs::path source = root_ / "release";
    // zip adds to an archive that already exists and fails on one it cannot read, so an earlier
    // package has to go first.
    fs::remove(layout_.packageFile);
    for (const auto& [name, content] : files) {
      fs::create_directories((source / name).parent_path());
      updatetest::writeFile(source / name, content);
    }
    if (fs::exists(source / "kelvo")) fs::permissions(source / "kelvo", fs::perms::owner_all);
    // Zipping from inside the folder makes the entry names relative to the package's top, such as
    // kelvo and lib/new.so.
    run("cd " + q(source.string()) + " && zip -qr " + q(layout_.packageFile) + " .");
  }

  int runScript() {
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_EQ(writeScript(layout_.script, updateScript(layout_)), "");
    return std::system(("bash " + q(layout_.script) + " >/dev/null 2>&1").c_str());
  }

  // root_ has to stay first: members are initialised in order of declaration, and the paths below
  // are built from it.
  testing::TempDir root_;
  // The quote marks, spaces and dollar sign would split or expand in a script that left its paths
  // unquoted.
  const fs::path bundle_ = root_ / "it's \"here\" $HOME";
  const fs::path marker_ = root_ / "started.txt";
  const InstallLayout layout_ = installLayout(Os::gnuLinux, (bundle_ / "kelvo").string());
};

TEST_F(ScriptRun, ACompletePackageIsRenamedIntoPlaceAndTheNewProgramStarted) {
  makePackage({{"kelvo", "#!/bin/sh\necho new >> " + q(marker_.string()) + "\n"},
               {"data.txt", "new data"},
               {"lib/new.so", "new library"}});
  EXPECT_EQ(runScript(), 0);
  // A single line means that the new program ran once and the old one was not started.
  EXPECT_EQ(updatetest::readFile(marker_), "new\n");
  EXPECT_EQ(updatetest::readFile(bundle_ / "data.txt"), "new data");
  EXPECT_EQ(updatetest::readFile(bundle_ / "lib" / "new.so"), "new library");
  EXPECT_FALSE(fs::exists(bundle_ / "lib" / "old.so")) << "a folder of the package replaces the old one whole";
  EXPECT_EQ(updatetest::readFile(bundle_ / "settings.txt"), "kept: not in the package");
  EXPECT_FALSE(fs::exists(layout_.staging));
  EXPECT_FALSE(fs::exists(layout_.retired));
}

TEST_F(ScriptRun, APackageThatDoesNotUnpackChangesNothingAndStartsNothing) {
  const std::vector<std::pair<const char*, std::string>> packages = {
      {"not a zip", "<html>502 Bad Gateway</html>"},
      {"a zip cut short", ""},
  };
  for (const auto& [name, bytes] : packages) {
    SCOPED_TRACE(name);
    if (bytes.empty()) {
      makePackage({{"kelvo", "#!/bin/sh\necho new >> " + q(marker_.string()) + "\n"},
                   {"data.txt", std::string(100000, 'n')}});
      // A zip keeps its directory at the end of the archive, so the first half alone has none for
      // unzip to find.
      const std::string whole = updatetest::readFile(layout_.packageFile);
      updatetest::writeFile(layout_.packageFile, whole.substr(0, whole.size() / 2));
    } else {
      updatetest::writeFile(layout_.packageFile, bytes);
    }
    // Both cases share one install, which works because the first must leave it unchanged.
    EXPECT_NE(runScript(), 0);
    EXPECT_FALSE(fs::exists(marker_)) << "nothing may start from a half-written install";
    EXPECT_EQ(updatetest::readFile(bundle_ / "data.txt"), "old data");
    EXPECT_EQ(updatetest::readFile(bundle_ / "lib" / "old.so"), "old library");
    EXPECT_NE(updatetest::readFile(bundle_ / "kelvo").find("echo old"), std::string::npos);
  }
}

TEST(UpdateLeftovers, TheScriptAndTheUnpackFoldersBesideTheBundleAreRemoved) {
  testing::TempDir root;
  const InstallLayout layout = installLayout(Os::gnuLinux, (root / "app" / "kelvo").string());
  fs::create_directories(root / "app");
  updatetest::writeFile(root / "app" / "kelvo", "program");
  updatetest::writeFile(layout.script, "#!/bin/bash\n");
  fs::create_directories(fs::path(layout.staging) / "lib");
  updatetest::writeFile(fs::path(layout.staging) / "lib" / "half.so", "half");
  fs::create_directories(layout.retired);
  removeLeftovers(layout);
  EXPECT_FALSE(fs::exists(layout.script));
  EXPECT_FALSE(fs::exists(layout.staging));
  EXPECT_FALSE(fs::exists(layout.retired));
  EXPECT_EQ(updatetest::readFile(root / "app" / "kelvo"), "program");
}

TEST(UpdateScript, WrittenRunnableAndReplacesAnOldOne) {
  testing::TempDir dir;
  const auto path = dir / "kelvoupdate.sh";
  // These 41 bytes are followed by a script of 20, so a write that did not truncate would leave an
  // old tail.
  updatetest::writeFile(path, "old text that is longer than the new one\n");
  ASSERT_EQ(writeScript(path.string(), "#!/bin/bash\necho hi\n"), "");
  EXPECT_EQ(updatetest::readFile(path), "#!/bin/bash\necho hi\n");
  EXPECT_EQ(run("bash " + q(path)), "hi\n");

  // The mode is checked on a new path, because a creation mode has no effect on a file that
  // already exists.
  const auto fresh = dir / "fresh.sh";
  ASSERT_EQ(writeScript(fresh.string(), "#!/bin/bash\n"), "");
  // 0755 narrowed by the creation mask, which never removes the owner's bits.
  EXPECT_NE(fs::status(fresh).permissions() & fs::perms::owner_exec, fs::perms::none);

  // A missing parent folder has to come back as an error text.
  EXPECT_NE(writeScript((dir / "no-such-folder" / "x.sh").string(), "x"), "");
}

}  // namespace
}  // namespace kelvo::update
