#pragma once
// The program's one way to run a child process: an argument list (no shell),
// an optional replacement environment, standard input on the null device, the
// output on two pipes, one merged pipe or the null device, and the child as the
// leader of a new process group so that a kill reaches whatever it started.
//
// Every child is reaped: a watcher thread waits for it from the moment it
// starts, so a child that nobody waits for never stays behind as a zombie.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/fd.h"

namespace kelvo::process {

enum class OutputMode {
  separate,  // standard output and standard error on two pipes
  merged,    // both on one pipe, in the order written
  discard,   // both to the null device
  inherit,   // the program's own standard output and standard error
};

struct Command {
  std::string program;                                  // a path, or a name looked up on PATH
  std::vector<std::string> args;                        // without the program itself
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; replaces ours when set
  OutputMode output = OutputMode::separate;
  bool searchPath = false;  // look `program` up on PATH (for desktop commands)
};

// How a child ended. `describe()` gives the text a failed job reports.
struct ExitStatus {
  int code = -1;    // exit code, or -1 when ended by a signal
  int signal = 0;   // the ending signal, or 0
  bool success() const { return signal == 0 && code == 0; }
  std::string describe() const;  // "exit status 1", "signal: killed"
};

// Which step of starting a child failed; callers report each differently.
enum class StartStage { stdoutPipe, stderrPipe, spawn };

struct StartError {
  StartStage stage;
  std::string message;
};

struct ChildWatch;  // the exit status, shared with the thread that reaps the child

class ChildProcess {
 public:
  // Starts the child. On failure nothing is left open and `error` says why.
  static std::unique_ptr<ChildProcess> start(const Command& command, StartError& error);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running when its owner lets go is killed with its group (it
  // has no reader any more); the watcher thread reaps it. Use `detach` to let a
  // child live on.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // The read ends of the pipes; each can be taken once (the merged pipe is `takeStdout`).
  util::UniqueFd takeStdout();
  util::UniqueFd takeStderr();

  ExitStatus wait();
  // The status if the child ended before `deadline`; nothing otherwise.
  std::optional<ExitStatus> waitUntil(std::chrono::steady_clock::time_point deadline);

  // Sends `signal` to the child's whole process group. Returns "" or the error
  // text; a child that has already been reaped is no error.
  std::string signalGroup(int signal);

  // Gives up ownership: the child runs on and is reaped when it ends.
  void detach();

 private:
  ChildProcess(pid_t pid, std::shared_ptr<ChildWatch> watch, util::UniqueFd out, util::UniqueFd err);

  pid_t pid_;
  std::shared_ptr<ChildWatch> watch_;
  util::UniqueFd stdout_;
  util::UniqueFd stderr_;
  bool detached_ = false;
};

// Starts a program without waiting for it (desktop commands, the update script).
// Nobody reads a pipe of such a child, so `discard` and `inherit` are the only
// output modes kept; the others become `inherit`. Returns "" or the start
// error; the child is reaped in the background.
std::string spawnDetached(const Command& command);

}  // namespace kelvo::process
