#pragma once
// Runs the real program in headless mode in a fresh folder (working directory,
// HOME, TMPDIR and XDG_RUNTIME_DIR) and talks to it over HTTP.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "support/session_key.h"
#include "support/temp_dir.h"

namespace kelvo::testing {

class RunningProgram {
 public:
  using Prepare = std::function<void(const TempDir&)>;

  // `prepare` runs before the start, e.g. to place fake tools in the tool folder.
  explicit RunningProgram(std::map<std::string, std::string> extraEnv = {}, const Prepare& prepare = {}) {
    std::filesystem::create_directory(dir_ / "Downloads");
    if (prepare) prepare(dir_);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> env = {
        {"KELVO_HEADLESS", "1"}, {"KELVO_PORT", "0"}, {"HOME", dir_.path().string()},
        {"TMPDIR", dir_.path().string()}, {"XDG_RUNTIME_DIR", dir_.path().string()},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        // A refused local address, so the yt-dlp update check never leaves the machine.
        {"KELVO_YTDLP_RELEASES", "http://127.0.0.1:9/ytdlp-releases"}};
    for (auto& [k, v] : extraEnv) env[k] = v;
    std::vector<std::string> envText;
    for (auto& [k, v] : env) envText.push_back(k + "=" + v);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(127);
      std::vector<char*> envp;
      for (auto& e : envText) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(KELVO_BINARY), nullptr};
      ::execve(KELVO_BINARY, argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    stdout_ = out[0];
    readAddress();
  }

  ~RunningProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (drain_.joinable()) drain_.join();
    if (stdout_ >= 0) ::close(stdout_);
  }

  // Ends the program at once, as a crash or a power cut would: none of its own
  // code runs on (children in process groups of their own do).
  void killNow() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Everything the program has written to standard output so far.
  std::string output() const {
    std::lock_guard lock(outputMutex_);
    return output_;
  }

  const TempDir& dir() const { return dir_; }
  int port() const { return port_; }
  const std::string& sessionAddress() const { return address_; }
  std::string cookie() const { return page_.cookie; }
  const std::string& bridgeKey() const { return page_.bridgeKey; }
  // What our page sends with each request: the cookie and the bridge key.
  httplib::Headers sessionHeaders() const { return page_.headers(); }

  // A client that carries what our page carries.
  std::unique_ptr<httplib::Client> client(bool withSession = true) const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(120, 0);
    if (withSession) c->set_default_headers(sessionHeaders());
    return c;
  }

  httplib::Result call(const std::string& body) const {
    return client()->Post("/bridge/call", body, "application/json");
  }

 private:
  void readAddress() {
    std::string text;
    char buffer[512];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::read(stdout_, buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      // The address is a line of its own; other lines (a warning naming a
      // local address) may come before it.
      const auto start = text.starts_with("http://127.0.0.1:") ? 0 : text.find("\nhttp://127.0.0.1:");
      if (start != std::string::npos && text.find('\n', start + 1) != std::string::npos) {
        const std::size_t begin = start == 0 ? 0 : start + 1;
        address_ = text.substr(begin, text.find('\n', begin) - begin);
        port_ = std::stoi(address_.substr(17));
        break;
      }
    }
    if (address_.empty()) throw std::runtime_error("the program printed no address: " + text);
    output_ = text;
    // Keep reading so a chatty program never blocks on a full pipe.
    drain_ = std::thread([this] {
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(stdout_, chunk, sizeof(chunk))) > 0) {
        std::lock_guard lock(outputMutex_);
        output_.append(chunk, static_cast<std::size_t>(n));
      }
    });
    page_ = openPageSession(port_, address_.substr(address_.find('/', 7)));
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string address_;
  PageSession page_;
  mutable std::mutex outputMutex_;
  std::string output_;
  std::thread drain_;
};

}  // namespace kelvo::testing
