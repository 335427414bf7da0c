/*
 * Starts a child with posix_spawn and follows it to its end. `start` makes the pipes, lays out the
 * child's descriptors, signals and process group, spawns it and hands the pid to a detached
 * watcher thread. That thread and the ChildProcess share one ChildWatch: the watcher reaps the
 * child and publishes its status there, and the waiting methods sleep on its condition variable
 * instead of calling waitpid themselves. Signals to the group are sent under the same mutex as the
 * reap.
 */
#include "process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace kelvo::process {

// Held by shared_ptr from both the ChildProcess and the watcher thread, so either may go first: a
// detached child's watcher still has a place to store the status after the owner is gone.
struct ChildWatch {
  std::mutex mutex;
  std::condition_variable ended;
  bool exited = false;  // set together with the reap, under `mutex`
  ExitStatus status;
};

namespace {

std::string errnoText(int error) { return std::strerror(error); }

// Exactly one of the two fields is filled: an exit with 3 gives code 3 and signal 0, a death by
// SIGKILL gives code -1 and signal 9.
ExitStatus fromWaitStatus(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// Waits for the child without reaping it first, then reaps it under the lock:
// while `exited` is false the pid cannot have been reused, so a group signal
// sent under the same lock can only reach our own child.
void watchChild(pid_t pid, const std::shared_ptr<ChildWatch>& watch) {
  siginfo_t info{};
  // WNOWAIT leaves the ended child as a zombie, which keeps its pid taken. The lock is not held
  // during this long wait, so signals and timed waits can go on meanwhile.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int raw = 0;
  std::lock_guard lock(watch->mutex);
  // The child has already ended, so this returns without a long wait and the lock is held only
  // briefly.
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  watch->status = fromWaitStatus(raw);
  watch->exited = true;
  watch->ended.notify_all();
}

struct Pipe {
  util::UniqueFd read;
  util::UniqueFd write;
};

// O_CLOEXEC is set as the pipe is created, so a program executed from another thread at that
// moment cannot inherit the write end and hold back the end of the stream.
std::optional<Pipe> makePipe(std::string& error) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = errnoText(errno);
    return std::nullopt;
  }
  return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// RAII wrappers for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Builds the null-terminated array that exec expects. The pointers lead into `texts` itself, so
// the strings must outlive the result and must not be changed or moved meanwhile; hence the
// reference to a vector the caller keeps.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  std::string name = ::strsignal(signal);
  // SIGKILL's "Killed" becomes "signal: killed". The parameter is unsigned char because tolower is
  // undefined for negative values other than EOF.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return "signal: " + name;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const Command& command, StartError& error) {
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  std::string pipeError;
  if (command.output == OutputMode::separate || command.output == OutputMode::merged) {
    out = makePipe(pipeError);
    if (!out) {
      error = {StartStage::stdoutPipe, pipeError};
      return nullptr;
    }
  }
  if (command.output == OutputMode::separate) {
    err = makePipe(pipeError);
    if (!err) {
      error = {StartStage::stderrPipe, pipeError};
      return nullptr;
    }
  }
  if (command.program.empty()) {
    error = {StartStage::spawn, "no program to run (the tool path is empty)"};
    return nullptr;
  }

  // The child carries these actions out in the order added. The pipe ends must be duplicated onto
  // 1 and 2 before the closing step at the end, which closes the originals. A duplicate does not
  // inherit close-on-exec, so 1 and 2 stay open in the new program.
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  switch (command.output) {
    case OutputMode::separate:
      posix_spawn_file_actions_adddup2(&actions.value, out->write.get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions.value, err->write.get(), STDERR_FILENO);
      break;
    case OutputMode::merged:
      posix_spawn_file_actions_adddup2(&actions.value, out->write.get(), STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions.value, out->write.get(), STDERR_FILENO);
      break;
    case OutputMode::discard:
      posix_spawn_file_actions_addopen(&actions.value, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      // Works only after the open above: descriptor 1 is the null device by now.
      posix_spawn_file_actions_adddup2(&actions.value, STDOUT_FILENO, STDERR_FILENO);
      break;
    case OutputMode::inherit:
      break;
  }
  // Sockets and files of the rest of the program stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions.value, STDERR_FILENO + 1);

  SpawnAttributes attributes;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked signal mask and ignored signals survive exec. The child therefore starts with
  // nothing blocked and default handling for all signals, whatever this program has set; otherwise
  // a termination signal could go unnoticed.
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  // Group 0 means a new group whose id is the child's own pid. That is why `pid_` can be passed to
  // killpg everywhere below.
  posix_spawnattr_setpgroup(&attributes.value, 0);
  // The values set above take effect only with their flags given here.
  posix_spawnattr_setflags(&attributes.value,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvTexts;
  argvTexts.reserve(command.args.size() + 1);
  argvTexts.push_back(command.program);
  argvTexts.insert(argvTexts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointersTo(argvTexts);
  std::vector<std::string> envTexts = command.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointersTo(envTexts);
  // An environment that is set but empty gives the child no variables at all; only an unset one
  // passes ours on.
  char* const* environment = command.environment ? envp.data() : environ;

  pid_t pid = -1;
  const int result = command.searchPath
                         ? ::posix_spawnp(&pid, command.program.c_str(), &actions.value, &attributes.value,
                                          argv.data(), environment)
                         : ::posix_spawn(&pid, command.program.c_str(), &actions.value, &attributes.value,
                                         argv.data(), environment);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (result != 0) {
    error = {StartStage::spawn, "start " + command.program + ": " + errnoText(result)};
    return nullptr;
  }

  auto watch = std::make_shared<ChildWatch>();
  try {
    // The thread gets its own copy of the shared pointer and is never joined; results come back
    // only through `watch`.
    std::thread(watchChild, pid, watch).detach();
  } catch (const std::system_error& failure) {
    // Without its watcher nobody would reap the child: end it here instead.
    ::killpg(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = {StartStage::spawn, std::string("start ") + command.program + ": " + failure.what()};
    return nullptr;
  }
  // Our copies of the write ends close here, so the readers see the end of the
  // stream as soon as the child (and everything it started) has closed its own.
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(watch),
                                                        out ? std::move(out->read) : util::UniqueFd(),
                                                        err ? std::move(err->read) : util::UniqueFd()));
}

ChildProcess::ChildProcess(pid_t pid, std::shared_ptr<ChildWatch> watch, util::UniqueFd out, util::UniqueFd err)
    : pid_(pid), watch_(std::move(watch)), stdout_(std::move(out)), stderr_(std::move(err)) {}

// The lock keeps the watcher from reaping between the test and the kill. The destructor does not
// wait for the child to end.
ChildProcess::~ChildProcess() {
  if (detached_) return;
  std::lock_guard lock(watch_->mutex);
  if (!watch_->exited) ::killpg(pid_, SIGKILL);
}

util::UniqueFd ChildProcess::takeStdout() { return std::move(stdout_); }
util::UniqueFd ChildProcess::takeStderr() { return std::move(stderr_); }

ExitStatus ChildProcess::wait() {
  std::unique_lock lock(watch_->mutex);
  // The predicate covers a child that ended before this call, whose notification has already
  // passed. The status stays in the watch, so waiting again gives the same answer.
  watch_->ended.wait(lock, [this] { return watch_->exited; });
  return watch_->status;
}

std::optional<ExitStatus> ChildProcess::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(watch_->mutex);
  // Even with a deadline in the past the predicate is tested, so a child that has already ended
  // still yields its status.
  if (!watch_->ended.wait_until(lock, deadline, [this] { return watch_->exited; })) return std::nullopt;
  return watch_->status;
}

std::string ChildProcess::signalGroup(int signal) {
  std::lock_guard lock(watch_->mutex);
  if (::killpg(pid_, signal) == 0) return "";
  // Saved at once, before another call can overwrite errno.
  const int error = errno;
  // After the leader has been reaped the group may simply be empty.
  if (error == ESRCH && watch_->exited) return "";
  return errnoText(error);
}

// Only turns off the kill in the destructor; the watcher has been running since `start` and reaps
// the child as before.
void ChildProcess::detach() { detached_ = true; }

std::string spawnDetached(const Command& command) {
  // With a pipe nobody reads, the child would block once it was full, or get SIGPIPE once the read
  // end was closed. The change is made on a copy, leaving the caller's command as it was.
  Command unread = command;
  if (unread.output != OutputMode::discard) unread.output = OutputMode::inherit;
  StartError error;
  auto child = ChildProcess::start(unread, error);
  if (!child) return error.message;
  // Must come before `child` goes out of scope, or the destructor would kill what was just
  // started.
  child->detach();
  return "";
}

}  // namespace kelvo::process
