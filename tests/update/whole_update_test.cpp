// A whole update as a user's machine sees it: the installed program (a copy of
// this test binary) runs in a child process from a folder whose name holds a
// blank and a quotation mark, fetches a signed package from a real server on
// 127.0.0.1, and hands over to the update script run by the real bash and unzip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

#include "update/install_layout.h"
#include "update/update_script.h"
#include "update_support.h"

namespace kelvo::update {
namespace {

using updatetest::kExecutable;
using updatetest::readFile;
using updatetest::writeFile;
namespace fs = std::filesystem;

// Each test lays out an installed program, a tool folder and a work folder in one temporary
// directory, then fills the members that the local server answers from. The test binary is then
// run again as the installed program, and what it printed, fetched and left on disk is checked.
// The package, signature and key must be set before the run starts. The run returns only after
// every descendant process has ended, so the checks need no polling and no request sees a member
// change.
constexpr const char* kVersionPath = "/updates/kelvo/version_linux.txt";
constexpr const char* kPackagePath = "/updates/kelvo/kelvo-linux-amd64.zip";
constexpr const char* kSignaturePath = "/updates/kelvo/kelvo-linux-amd64.zip.sig";

// Keys are relative paths and values are whole contents, so comparing two snapshots shows an
// added, removed or altered regular file. Empty folders and file modes are not captured.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
  }
  return files;
}

// Iteration order is unspecified, hence the sort. Subfolders are listed too, so a scratch folder
// left behind would show up.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

class WholeUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the child (the update script and what it starts) become ours,
    // so the test can wait for them to end instead of guessing a time.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(install_);
    fs::create_directories(tools_);
    fs::create_directories(work_);
    // The link resolves to the running test binary, so the copy is a genuine executable that lives
    // at the path the update has to replace.
    fs::copy_file("/proc/self/exe", install_ / "kelvo");
    writeFile(install_ / "data.txt", "old data");
    // The pattern catches every GET, so a request for an unexpected path is recorded as well and
    // answered with 404.
    server_.routes().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads. The inner block releases the lock before the
        // response is built.
        std::lock_guard lock(requestsMutex_);
        requests_.push_back(req.path);
      }
      if (req.path == kVersionPath) {
        res.set_content(version_, "text/plain");
      } else if (req.path == kPackagePath) {
        servePackage(res);
      } else if (req.path == kSignaturePath && !signature_.empty()) {
        // An empty signature falls through to the 404 branch, which is how a test takes the
        // signature off the server.
        res.set_content(signature_, "text/plain");
      } else {
        res.status = 404;
        res.set_content("404 Not Found", "text/plain");
      }
    });
    server_.start();
  }

  // The package of the new version: a new executable that leaves a marker, and new data.
  std::string newRelease(bool withExecutable = true) {
    // The counter moves on here, so the first call uses staging0 and release1.zip, and a following
    // sign() uses to-sign1.zip. Fresh names matter because zip adds to an archive that already
    // exists and would keep its old entries.
    const fs::path staging = root_ / ("staging" + std::to_string(releases_++));
    // The new executable is a shell script, so a start shows up as a file holding "started". The
    // marker's path contains blanks and needs quoting inside the script.
    if (withExecutable) writeFile(staging / "kelvo", "#!/bin/sh\necho started > " + updatetest::q(marker_) + "\n", kExecutable);
    writeFile(staging / "data.txt", "new data");
    return updatetest::zipFolder(staging, root_ / ("release" + std::to_string(releases_) + ".zip"));
  }

  // Signs `package` with `key` and returns the signature text.
  std::string sign(const std::string& package, const updatetest::ReleaseKey& key, std::string* publicKey = nullptr) {
    const fs::path file = root_ / ("to-sign" + std::to_string(releases_++) + ".zip");
    writeFile(file, package);
    // The signing script leaves its result beside the file as ".sig" and prints the public key.
    // That key is handed out only on request, so signing with a second key can leave publicKey_
    // alone.
    const std::string printed = key.sign(file);
    if (publicKey) *publicKey = printed;
    return readFile(file.string() + ".sig");
  }

  // Virtual so that a derived fixture can change how the bytes travel while the routing stays the
  // same.
  virtual void servePackage(httplib::Response& res) {
    if (packageLengthDeclared_) {
      res.set_content(package_, "application/zip");
      return;
    }
    // A chunked response carries no Content-Length, so the client cannot learn the size
    // beforehand.
    res.set_chunked_content_provider("application/zip", [this](size_t, httplib::DataSink& sink) {
      sink.write(package_.data(), package_.size());
      sink.done();
      return true;
    });
  }

  struct Outcome {
    // Stays -1 when the child is killed by a signal, which matches neither of the exit codes the
    // tests expect.
    int exitCode = -1;
    std::string out;
    std::string err;
  };

  // Starts the installed program, waits for it and for everything it left running.
  Outcome runInstalledProgram() {
    // Output goes to files, not pipes: nobody has to drain them while this process waits, and
    // processes outliving the child can go on writing.
    const fs::path outFile = root_ / "stdout.txt";
    const fs::path errFile = root_ / "stderr.txt";
    // This is the child's entire environment; nothing is inherited from the test run. It points
    // the program at the local server, the test's key and the temporary folders.
    std::vector<std::string> env = {"KELVO_UPDATE_CHILD=1",
                                    "KELVO_UPDATE_BASE=" + server_.url(""),
                                    "KELVO_UPDATE_PUBLIC_KEY=" + publicKey_,
                                    "TMPDIR=" + tools_.string(),
                                    "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
                                    "HOME=" + root_.path().string(),
                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
    const std::string program = (install_ / "kelvo").string();
    // The filter selects a single test, disabled in ordinary runs, which plays the installed
    // program.
    std::vector<std::string> args = {program, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=UpdateChild.DISABLED_OneUpdateRunAsTheInstalledProgram"};
    const pid_t child = ::fork();
    if (child == 0) {
      const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Exit code 126 means the redirection or the folder change failed, 127 below that the
      // program could not be executed. _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(work_.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      // execve finds the end of both lists by their null entry. The pointers lead into args and
      // env, which stay unchanged until the call.
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    Outcome outcome;
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    // Orphans were re-parented to this process, so waiting for any child covers the script and the
    // new program too. The loop ends when no child is left; an interrupted wait is repeated.
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    // Read only now, because the update script may write after the child itself has ended.
    outcome.out = readFile(outFile);
    outcome.err = readFile(errFile);
    return outcome;
  }

  // Declared first because the paths below are built from it, in declaration order.
  testing::TempDir root_;
  const fs::path install_ = root_ / "Kelvo \"Media\" Tools";
  const fs::path tools_ = root_ / "runtime" / "kelvo";  // the tool folder below XDG_RUNTIME_DIR
  const fs::path work_ = root_ / "work";
  const fs::path marker_ = root_ / "new version started";
  // Both names are the install folder's name with a suffix attached directly, so the files land
  // beside the folder, not inside it.
  const fs::path packageFile_ = root_ / "Kelvo \"Media\" Tools.tmp";
  const fs::path scriptFile_ = root_ / "Kelvo \"Media\" Toolsupdate.sh";
  testing::LocalServer server_;
  std::mutex requestsMutex_;
  std::vector<std::string> requests_;  // guarded by requestsMutex_
  std::string version_ = "1.4.2\n";
  std::string package_;
  std::string signature_;
  std::string publicKey_;
  bool packageLengthDeclared_ = true;
  int releases_ = 0;
};

// The server offers 1.4.2 while the program reports 1.4.3, and the update still goes ahead.
TEST_F(WholeUpdate, LowerVersionIsInstalledAndTheNewExecutableStarted) {
  const updatetest::ReleaseKey key;
  package_ = newRelease();
  signature_ = sign(package_, key, &publicKey_);

  const Outcome outcome = runInstalledProgram();
  EXPECT_EQ(outcome.exitCode, 0) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find("Current version: 1.4.3\nNew version 1.4.2 is available!\n"), std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("\rDownloading... 100.00%\n\rDownloading... 100.00%\n"
                             "Successfully updated to version 1.4.2\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("the program goes on running"), std::string::npos);
  const InstallLayout layout = installLayout(Os::gnuLinux, (install_ / "kelvo").string());
  // The whole error stream must equal the script text plus a line break, so a complaint from bash
  // or unzip on that stream would fail the test.
  EXPECT_EQ(outcome.err, updateScript(layout) + "\n");

  EXPECT_EQ(readFile(marker_), "started\n");
  EXPECT_EQ(readFile(install_ / "data.txt"), "new data");
  // After a successful update the tool file is gone, whereas the failed updates below leave it in
  // place.
  EXPECT_FALSE(fs::exists(tools_ / "ytdlp"));
  // The script deletes nothing; both stay beside the folder.
  EXPECT_EQ(readFile(packageFile_), package_);
  EXPECT_TRUE(fs::exists(scriptFile_));
  std::lock_guard lock(requestsMutex_);
  // The exact list also rules out repeated or additional requests and fixes their order.
  EXPECT_EQ(requests_, (std::vector<std::string>{kVersionPath, kPackagePath, kSignaturePath}));
}

// The cases share one install folder and run in turn, so each must leave it untouched for the
// next. The snapshot is taken anew before every run.
TEST_F(WholeUpdate, RefusedPackageIsDeletedAndNothingInstalled) {
  const updatetest::ReleaseKey key;
  const updatetest::ReleaseKey stranger;
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"signature of other bytes",
       [&] {
         package_ = newRelease();
         // The signature is genuine and the key is right, but it covers four more bytes than the
         // served package.
         signature_ = sign(package_ + "tail", key, &publicKey_);
       }},
      {"signed with another key",
       [&] {
         package_ = newRelease();
         // This call is made for the public key alone. The next line signs with the stranger's key
         // and does not touch publicKey_, so the program still expects the first key.
         sign(package_, key, &publicKey_);
         signature_ = sign(package_, stranger);
       }},
      {"no signature on the server",
       [&] {
         package_ = newRelease();
         sign(package_, key, &publicKey_);
         signature_.clear();
       }},
      {"signed package without the executable",
       [&] {
         // The signature matches here, so the refusal has to come from looking at the archive's
         // content.
         package_ = newRelease(false);
         signature_ = sign(package_, key, &publicKey_);
       }},
      {"server error page instead of the archive",
       [&] {
         package_ = "<html><body>502 Bad Gateway</body></html>";
         // Signs a throwaway release just to obtain the public key; neither its bytes nor its
         // signature are served.
         sign(newRelease(), key, &publicKey_);
         signature_ = "<html><body>502 Bad Gateway</body></html>";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto before = snapshot(install_);
    const Outcome outcome = runInstalledProgram();
    EXPECT_EQ(outcome.exitCode, 3) << outcome.out << outcome.err;
    // The leading line break shows that the progress line was finished, so the download had
    // completed before verification. The reason after the colon is left open because the cases
    // differ.
    EXPECT_NE(outcome.out.find("\nFailed to download update: the update package failed verification: "),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("\nthe program goes on running\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(packageFile_));
    EXPECT_FALSE(fs::exists(scriptFile_));
    // A successful run puts the script text on this stream, so empty output means no script was
    // handed over.
    EXPECT_EQ(outcome.err, "");
    // Compared inside EXPECT_TRUE, so a mismatch does not print the contents, which include a
    // whole test binary.
    EXPECT_TRUE(snapshot(install_) == before);
    EXPECT_FALSE(fs::exists(marker_));
    // The tool stays, and the scratch folder of the unpack check is gone.
    EXPECT_EQ(names(tools_), std::vector<std::string>{"ytdlp"});
  }
}

TEST_F(WholeUpdate, PackageWithoutDeclaredLengthFailsBeforeAnyFileIsMade) {
  const updatetest::ReleaseKey key;
  package_ = newRelease();
  signature_ = sign(package_, key, &publicKey_);
  // Package and signature are valid, leaving the undeclared length as the sole reason to fail.
  packageLengthDeclared_ = false;
  const auto before = snapshot(install_);

  const Outcome outcome = runInstalledProgram();
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_NE(outcome.out.find("New version 1.4.2 is available!\nFailed to download update: unknown content length\n"
                             "the program goes on running\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.out.find("Downloading"), std::string::npos);
  EXPECT_FALSE(fs::exists(packageFile_));
  EXPECT_TRUE(snapshot(install_) == before);
  EXPECT_TRUE(fs::exists(tools_ / "ytdlp"));
}

class CutOffDownload : public WholeUpdate {
 protected:
  void servePackage(httplib::Response& res) override {
    // Declares the whole length, sends half, then drops the connection.
    res.set_content_provider(package_.size(), "application/zip", [this](size_t offset, size_t, httplib::DataSink& sink) {
      // The provider is called again until the declared length is reached. The first call, at
      // offset 0, sends half; the second arrives with a larger offset, and returning false drops
      // the connection.
      if (offset > 0) return false;
      return sink.write(package_.data(), package_.size() / 2);
    });
  }
};

TEST_F(CutOffDownload, PartlyWrittenPackageStays) {
  const updatetest::ReleaseKey key;
  package_ = newRelease() + std::string(200000, 'p');  // big enough to arrive in several pieces
  signature_ = sign(package_, key, &publicKey_);

  const Outcome outcome = runInstalledProgram();
  EXPECT_EQ(outcome.exitCode, 3);
  // The progress line is not ended below 100 %, so the failure follows it directly.
  EXPECT_NE(outcome.out.find("%Failed to download update: transfer closed"), std::string::npos) << outcome.out;
  // Unlike a refused package, a broken transfer leaves its file behind, holding exactly the bytes
  // that were sent. Both sides halve with the same integer division, so an odd size matches too.
  EXPECT_EQ(readFile(packageFile_), package_.substr(0, package_.size() / 2));
  EXPECT_FALSE(fs::exists(scriptFile_));
  EXPECT_EQ(readFile(install_ / "data.txt"), "old data");
}

}  // namespace
}  // namespace kelvo::update
