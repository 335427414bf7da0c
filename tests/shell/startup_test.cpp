// Start-up steps of the program running headless: leftovers, the port, a second start.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "support/running_program.h"
#include "support/sse_reader.h"

namespace {

using kelvo::testing::RunningProgram;
using kelvo::testing::TempDir;
using nlohmann::json;

json resultOf(const httplib::Result& reply) {
  EXPECT_TRUE(reply);
  // EXPECT_TRUE records a failure without leaving the function, so this return keeps a missing
  // reply from being dereferenced. The caller gets JSON null.
  if (!reply) return nullptr;
  EXPECT_EQ(reply->status, 200) << reply->body;
  return json::parse(reply->body)["result"];
}

TEST(Startup, LeftoverUpdateScriptsAreRemoved) {
  // The callback runs before the program is launched. The constructor returns once the address is
  // printed, so the checks below need the removal done by then.
  RunningProgram program({}, [](const TempDir& dir) {
    for (const char* name : {"update.bat", "update.sh", "kelvo.appupdate.sh", "keep.sh"}) dir.write(name, "#!/bin/sh\n");
  });
  for (const char* name : {"update.bat", "update.sh", "kelvo.appupdate.sh"}) {
    EXPECT_FALSE(std::filesystem::exists(program.dir() / name)) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(program.dir() / "keep.sh"));
}


TEST(Startup, ATakenPortGivesWayToAFreeOneWithAnErrorRecord) {
  httplib::Server occupant;
  const int taken = occupant.bind_to_any_port("127.0.0.1");
  std::thread listening([&occupant] { occupant.listen_after_bind(); });
  while (!occupant.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Overrides the default KELVO_PORT of 0, so the program asks for the very port the occupant
  // holds.
  RunningProgram program(std::map<std::string, std::string>{{"KELVO_PORT", std::to_string(taken)}});
  EXPECT_NE(program.port(), taken);
  EXPECT_EQ(resultOf(program.call(json{{"method", "Greet"}, {"args", {"x"}}}.dump())), "Hello x, It's show time!");
  EXPECT_NE(program.dir().read("logs.log").find("level=error"), std::string::npos);
  // listen_after_bind runs until stop is called, so joining first would hang.
  occupant.stop();
  listening.join();
}


TEST(Startup, ASecondStartHandsItsArgumentsToTheRunningOne) {
  RunningProgram program;
  kelvo::testing::SseParser parser;
  std::atomic<bool> seen = false;
  std::thread reader([&] {
    program.client()->Get("/bridge/events", [&](const char* data, size_t length) {
      parser.feed(data, length);
      for (const auto& [event, payload] : parser.messages()) {
        if (event == "launchArgs") seen = true;
      }
      // Returning false ends the Get, and with it the reader thread, once the event has been seen.
      return !seen.load();
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stream is open

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t second = ::fork();
  if (second == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // Exit code 126 marks a failed chdir and 127 a failed execl, both distinct from the 0 expected
    // below.
    if (::chdir(program.dir().path().c_str()) != 0) ::_exit(126);
    ::setenv("XDG_RUNTIME_DIR", program.dir().path().c_str(), 1);
    ::setenv("KELVO_HEADLESS", "1", 1);
    ::setenv("KELVO_PORT", "0", 1);
    ::setenv("KELVO_YTDLP_RELEASES", "http://127.0.0.1:9/ytdlp-releases", 1);  // no check leaves the machine
    ::execl(KELVO_BINARY, KELVO_BINARY, "--open", "two words", "ünï", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's write end closed, read reports the end once the child's copies are gone.
  // Draining before waitpid keeps the child from blocking on a full pipe.
  std::string printed;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof(buffer))) > 0) printed.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = -1;
  ::waitpid(second, &status, 0);
  EXPECT_EQ(printed, "kelvo is already running at " + program.sessionAddress() + "\n");
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The reader fills parser without a lock, so its messages may be looked at here only after the
  // join.
  reader.join();
  ASSERT_TRUE(seen);
  for (const auto& [event, payload] : parser.messages()) {
    if (event == "launchArgs") {
      // The inner list holds the arguments without the program's own path, and "two words" stays a
      // single element.
      EXPECT_EQ(payload, R"([["--open","two words","ünï"]])");
    }
  }
}

}  // namespace
