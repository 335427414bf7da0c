// The one child-process runner: argument lists, replaced environments, pipes,
// process groups, deadlines and reaping.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process/process.h"
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace kelvo::process {
namespace {

using namespace std::chrono_literals;
using kelvo::testing::TempDir;

// A file that can't be opened gives an empty string and no error; the detached test relies on this
// while it polls for a file that may not exist yet.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  // The stream is a temporary, so the file is written and closed by the end of this statement. The
  // chmod then sets the exact mode, independent of the umask.
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// Takes ownership of the descriptor and closes it on return. Reading ends only when every process
// holding the write end has closed it, so this also waits for whatever the child left running with
// its output.
std::string readAll(util::UniqueFd fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Records a failed start with its message and returns null, which is why callers assert the result
// before using it.
std::unique_ptr<ChildProcess> startOrFail(const Command& command) {
  StartError error{StartStage::spawn, ""};
  auto child = ChildProcess::start(command, error);
  if (!child) ADD_FAILURE() << "start failed: " << error.message;
  return child;
}

// The script travels as one argument after -c, and the child inherits the environment.
Command bash(const std::string& script, OutputMode output = OutputMode::merged) {
  return Command{"/bin/bash", {"-c", script}, std::nullopt, output};
}

// A process that has ended and been reaped is gone from /proc; one left as a
// zombie would stay there with state Z.
bool processGone(pid_t pid) {
  // Looks 200 times with 50 ms between, so it waits up to about 10 seconds before it reports
  // failure.
  for (int i = 0; i < 200; ++i) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(ProcessRunner, PassesEveryArgumentUnchangedWithoutAShell) {
  const std::vector<std::string> args = {"a b", "'quoted'", "", "$HOME", "--", "-x", "ü"};
  auto child = startOrFail({"/usr/bin/printf", [&] {
                              // printf repeats its format for each further argument, so seven
                              // arguments give seven bracketed lines and the empty one shows as
                              // "[]". The doubled backslash leaves the newline escape for printf
                              // to interpret. A shell in between would have expanded $HOME and
                              // dropped the quotes.
                              std::vector<std::string> all = {"[%s]\\n"};
                              all.insert(all.end(), args.begin(), args.end());
                              return all;
                            }(),
                            std::nullopt, OutputMode::merged});
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(child->takeStdout()), "[a b]\n['quoted']\n[]\n[$HOME]\n[--]\n[-x]\n[ü]\n");
  EXPECT_TRUE(child->wait().success());
}

TEST(ProcessRunner, ReplacesTheEnvironmentWhenOneIsGiven) {
  auto child = startOrFail({"/usr/bin/env", {}, std::vector<std::string>{"FFMPEG_FORCE_FLUSH=1"}, OutputMode::merged});
  ASSERT_TRUE(child);
  // Compared as a whole: any inherited variable would add a line.
  EXPECT_EQ(readAll(child->takeStdout()), "FFMPEG_FORCE_FLUSH=1\n");
  child->wait();

  ::setenv("KELVO_INHERITED_MARK", "yes", 1);
  // Without a given list the child receives our environment, including the variable set just
  // before.
  auto inheriting = startOrFail({"/usr/bin/env", {}, std::nullopt, OutputMode::merged});
  ASSERT_TRUE(inheriting);
  EXPECT_NE(readAll(inheriting->takeStdout()).find("KELVO_INHERITED_MARK=yes"), std::string::npos);
  inheriting->wait();
}

TEST(ProcessRunner, MergedOutputKeepsTheOrderOfWritingAndSeparatePipesStayApart) {
  const std::string script = "echo one; echo two >&2; echo three; echo four >&2";
  auto merged = startOrFail(bash(script));
  ASSERT_TRUE(merged);
  // The order holds because both streams write into the same pipe. With separate pipes, order
  // between the two can't be recovered.
  EXPECT_EQ(readAll(merged->takeStdout()), "one\ntwo\nthree\nfour\n");
  merged->wait();

  auto separate = startOrFail(bash(script, OutputMode::separate));
  ASSERT_TRUE(separate);
  std::string err;
  // Both pipes are drained at the same time. Reading one to its end first could block for ever
  // with a chattier child, which would be stuck writing to the full other pipe. `err` is read only
  // after the join.
  std::thread errReader([&] { err = readAll(separate->takeStderr()); });
  EXPECT_EQ(readAll(separate->takeStdout()), "one\nthree\n");
  errReader.join();
  EXPECT_EQ(err, "two\nfour\n");
  separate->wait();
}

TEST(ProcessRunner, GivesTheChildTheNullDeviceAsInputAndNoneOfOurDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  // The low three numbers are standard streams, which the child has open in any case, so the check
  // below needs a higher one.
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  // cat prints nothing and ends at once because the null device is empty; inherited terminal input
  // would keep it waiting. $$ is the shell's own process id, so the shell looks into its own
  // descriptor table.
  auto child = startOrFail(bash("cat; if [ -e /proc/$$/fd/" + fd + " ]; then echo open; else echo closed; fi"));
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(child->takeStdout()), "closed\n");
  child->wait();
  ::close(leaked);
}

TEST(ProcessRunner, DescribesHowTheChildEnded) {
  struct Case {
    std::string script;
    bool success;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"exit 0", true, "exit status 0"},
      {"exit 3", false, "exit status 3"},
      {"kill -KILL $$", false, "signal: killed"},
      {"kill -TERM $$", false, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto child = startOrFail(bash(c.script));
    ASSERT_TRUE(child);
    const ExitStatus status = child->wait();
    EXPECT_EQ(status.success(), c.success) << c.script;
    EXPECT_EQ(status.describe(), c.text) << c.script;
  }
}

TEST(ProcessRunner, ReportsWhyAChildCouldNotStart) {
  TempDir dir;
  writeFile(dir / "not-executable", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::string program;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {"", "no program"},
      {dir / "missing", "No such file or directory"},
      {dir / "not-executable", "Permission denied"},
      {dir.path().string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    // Begins with a different stage than the one expected, so the check proves that start filled
    // it in.
    StartError error{StartStage::stdoutPipe, ""};
    EXPECT_EQ(ChildProcess::start({c.program, {}, std::nullopt, OutputMode::separate}, error), nullptr) << c.program;
    EXPECT_EQ(error.stage, StartStage::spawn) << c.program;
    EXPECT_NE(error.message.find(c.fragment), std::string::npos) << error.message;
  }
}

TEST(ProcessRunner, DeadlineAndGroupSignalEndTheChildAndWhatItStarted) {
  // The shell prints the id of the background sleep and then stays alive in a second one. Shell
  // and sleeps all hold the output pipe.
  auto child = startOrFail(bash("sleep 300 & echo $!; sleep 300"));
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());  // leader of a group of its own

  util::UniqueFd out = child->takeStdout();
  std::string firstLine;
  char c;
  while (::read(out.get(), &c, 1) == 1 && c != '\n') firstLine += c;
  const pid_t grandchild = std::stoi(firstLine);

  // No value means the deadline passed with the child still running. The wait doesn't kill it; the
  // signal to the group does.
  EXPECT_FALSE(child->waitUntil(std::chrono::steady_clock::now() + 100ms).has_value());
  EXPECT_EQ(child->signalGroup(SIGKILL), "");
  EXPECT_EQ(child->wait().describe(), "signal: killed");
  EXPECT_EQ(readAll(std::move(out)), "");  // every writer of the pipe is gone
  // The grandchild was killed too (it may linger as a zombie of whoever adopted it).
  std::string state;
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    // No entry means the process is gone altogether, which is as good as a zombie here.
    if (!stat) break;
    std::string pid, name;
    // The line begins with id, name in brackets and state. Splitting at blanks works since the
    // name of this process contains none.
    stat >> pid >> name >> state;
    if (state == "Z") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST(ProcessRunner, AChildLetGoIsKilledAndReaped) {
  pid_t pid = 0;
  {
    auto child = startOrFail(bash("sleep 300"));
    ASSERT_TRUE(child);
    // Copied out because the object, and with it the way to ask for the id, is gone after the
    // block.
    pid = child->pid();
  }
  EXPECT_TRUE(processGone(pid));
}

TEST(ProcessRunner, DetachedChildRunsOnAndLeavesNoZombie) {
  TempDir dir;
  const std::string mark = dir / "pid";
  // The short sleep keeps the shell running after it has written its id, so it is expected to
  // outlive the call that started it.
  ASSERT_EQ(spawnDetached(bash("echo $$ > '" + mark + "'; sleep 0.2")), "");
  // Waits for content, not for the file to exist: the shell creates the file before echo writes
  // into it.
  for (int i = 0; i < 200 && readFile(mark).empty(); ++i) std::this_thread::sleep_for(50ms);
  const std::string written = readFile(mark);
  ASSERT_FALSE(written.empty());
  EXPECT_TRUE(processGone(std::stoi(written)));

  Command missing{"kelvo-no-such-command", {}, std::nullopt, OutputMode::discard, true};
  // A program that can't be found is reported to the caller as text, although nobody waits for a
  // detached child.
  EXPECT_NE(spawnDetached(missing), "");
}

}  // namespace
}  // namespace kelvo::process
