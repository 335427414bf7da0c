/*
 * Uses a file lock to tell a first start from a later one, and a Unix socket to pass the later
 * start's arguments to the holder. acquire() has to succeed before listen(), because listen()
 * removes whatever socket is at the path. For each connection the acceptor thread reads JSON
 * arguments, sends back the announced address, closes, and then runs the callback. Each side reads
 * until the other stops sending, so handOver() must shut down its writing half before it waits for
 * the answer.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace kelvo::shell {
namespace {

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL: with the 108-byte sun_path of Linux, 107
  // characters fit and 108 are refused.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // A read error ends the text just as end of stream does, so the caller may get a partial text.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > (1u << 20)) break;  // arguments, not a file
  }
  return text;
}

}  // namespace

SingleInstance::SingleInstance(std::string directory) : directory_(std::move(directory)) {}

SingleInstance::~SingleInstance() {
  // Only an instance that listens removes the socket, so a later start leaves the holder's in
  // place. This body runs before lock_ is released, so no successor can have made its own socket
  // yet. The shutdown makes the blocked accept fail, which ends the acceptor thread.
  if (listener_) {
    ::shutdown(listener_.get(), SHUT_RDWR);
    ::unlink(socketPath().c_str());
  }
  if (acceptor_.joinable()) acceptor_.detach();  // the process is ending
}

std::string SingleInstance::defaultDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return runtime;
  // /tmp is shared: another user could make this folder first and own the
  // lock and the socket a second start talks to.
  return privateFolder("/tmp/kelvo-" + std::to_string(::getuid()));
}

std::string SingleInstance::privateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "";
  // lstat() does not follow a symbolic link, so a link fails the folder test. Mode 0700 passes;
  // 0750 leaves 050 under the mask and is refused. The empty result makes acquire() go on without
  // a lock.
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() || (status.st_mode & 077) != 0) return "";
  return path;
}

std::string SingleInstance::lockPath() const { return directory_ + "/kelvo-" + kAppUuid + ".lock"; }
std::string SingleInstance::socketPath() const { return directory_ + "/kelvo-" + kAppUuid + ".sock"; }

// False means the lock could not be taken; true does not prove that it is held, since a start
// without a usable lock file also gets true. The kernel drops the lock when the descriptor closes,
// even after a crash, so a leftover file blocks nobody. O_CLOEXEC keeps programs started from here
// from inheriting the lock.
bool SingleInstance::acquire() {
  if (directory_.empty()) return true;  // no safe place for a lock: run rather than refuse to start
  util::UniqueFd fd(::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return true;  // no place for a lock: run rather than refuse to start
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  lock_ = std::move(fd);
  return true;
}

void SingleInstance::announce(std::string address) {
  std::lock_guard lock(*addressMutex_);
  *address_ = std::move(address);
}

// Returns nullopt when the arguments could not be delivered, after 50 tries 100 ms apart, about
// five seconds. An empty string means they were sent but no address came back; secondStartLine()
// words the two cases differently.
std::optional<std::string> SingleInstance::handOver(const std::vector<std::string>& args) const {
  sockaddr_un address{};
  if (!fillAddress(socketPath(), address)) return std::nullopt;
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  // The holder may still be starting: give it a moment to listen.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      // Arguments may hold bytes that are not UTF-8; with the replace handler dump() substitutes
      // them instead of throwing.
      const std::string message = nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::size_t done = 0;
      while (done < message.size()) {
        const ssize_t n = ::write(fd.get(), message.data() + done, message.size() - done);
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
      }
      // The end of the arguments; the holder answers with its address and closes.
      ::shutdown(fd.get(), SHUT_WR);
      return readAll(fd.get());
    }
    ::usleep(100 * 1000);
  }
  return std::nullopt;
}

void SingleInstance::listen(SecondLaunch onSecondLaunch) {
  sockaddr_un address{};
  if (!fillAddress(socketPath(), address)) return;
  ::unlink(socketPath().c_str());  // left by a holder that crashed; we hold the lock now
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return;
  ::chmod(socketPath().c_str(), 0600);
  if (::listen(fd.get(), 16) != 0) return;
  listener_ = std::move(fd);
  const int listening = listener_.get();
  // The lambda captures copies and not `this`, because the destructor detaches the thread, which
  // may still be running when the object is gone.
  acceptor_ = std::thread([listening, callback = std::move(onSecondLaunch), addressMutex = addressMutex_,
                           address = address_] {
    while (true) {
      util::UniqueFd client(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) {
        if (errno == EINTR) continue;
        return;
      }
      // Parsing without exceptions turns bad input into a discarded value; it is not an array, so
      // the callback still runs, with an empty list.
      const auto args = nlohmann::json::parse(readAll(client.get()), nullptr, false);
      {
        std::lock_guard lock(*addressMutex);
        const std::string& answer = *address;
        std::size_t done = 0;
        while (done < answer.size()) {
          const ssize_t n = ::send(client.get(), answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      }
      client.reset();  // the later start reads the answer to its end
      std::vector<std::string> texts;
      if (args.is_array()) {
        for (const auto& arg : args) {
          if (arg.is_string()) texts.push_back(arg.get<std::string>());
        }
      }
      // Runs on the acceptor thread: until it returns, further starts wait in the listen queue.
      callback(texts);
    }
  });
}

std::string secondStartLine(const std::optional<std::string>& address) {
  if (!address) return "kelvo is already running but did not answer; nothing was started";
  if (address->empty()) return "kelvo is already running (it is still starting); it was handed this start's arguments";
  return "kelvo is already running at " + *address;
}

}  // namespace kelvo::shell
