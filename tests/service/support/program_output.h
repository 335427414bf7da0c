#pragma once
// Runs a program with arguments and environment, keeping its standard output
// for the test to read line by line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::testing {

class ProgramOutput {
 public:
  ProgramOutput(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env, const std::string& workDir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argText{program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<std::string> envText;
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      if (::chdir(workDir.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv;
      for (auto& a : argText) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
    reader_ = std::thread([this] {
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd_, chunk, sizeof chunk)) > 0) {
        const std::lock_guard lock(mutex_);
        text_.append(chunk, static_cast<size_t>(n));
        changed_.notify_all();
      }
      const std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~ProgramOutput() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, &status_, 0);
    }
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  ProgramOutput(const ProgramOutput&) = delete;
  ProgramOutput& operator=(const ProgramOutput&) = delete;

  // The first match of `pattern` (its first group) in the output, waiting for
  // it while the program runs; nothing once the program has ended without it.
  std::optional<std::string> await(const std::string& pattern, std::size_t from = 0) {
    const std::regex rule(pattern);
    std::unique_lock lock(mutex_);
    // A guard against a hung program, not a measure of speed.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      std::smatch match;
      const std::string tail = text_.substr(std::min(from, text_.size()));
      if (std::regex_search(tail, match, rule)) return match.size() > 1 ? match[1].str() : match[0].str();
      if (ended_) return std::nullopt;
      if (changed_.wait_until(lock, giveUp) == std::cv_status::timeout) return std::nullopt;
    }
  }
  std::string text() const {
    const std::lock_guard lock(mutex_);
    return text_;
  }
  std::size_t size() const { return text().size(); }
  // Ends the program at once, as kill -9 or a crash would, and waits for it.
  void killNow() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    wait();
  }
  // Asks the program to end, as an operator's stop does (SIGTERM); whether it
  // ended within `bound`, a guard against one that waits on something.
  bool stopsWithin(std::chrono::seconds bound) {
    ::kill(pid_, SIGTERM);
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return ended_; });
  }
  // Waits for the program's end and the last of its output; its exit status.
  int wait() {
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
};

}  // namespace kelvo::testing
