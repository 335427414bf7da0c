// The bridge over real HTTP against the program running headless.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "support/running_program.h"
#include "support/sse_reader.h"

namespace {

using kelvo::testing::RunningProgram;
using kelvo::testing::TempDir;
using nlohmann::json;

// Starts the program anew for each test and drives it over HTTP, then looks at its replies, its
// event stream and the files in its folder. Most calls send a body from callBody through
// program.call and unpack the reply with resultOf; tests that expect a refusal read the raw reply
// instead, since resultOf insists on status 200. Tests that need certain files or settings at
// start hand them to the RunningProgram constructor. The args have to be a JSON array, even for a
// method that takes none.
std::string callBody(const std::string& method, const json& args) {
  return json{{"method", method}, {"args", args}}.dump();
}

// A missing reply fails the test and gives null, so a null result alone does not show that a
// method ran. A status other than 200 is recorded as a failure, but the body is still parsed,
// which throws if it is not JSON.
json resultOf(const httplib::Result& reply) {
  EXPECT_TRUE(reply);
  if (!reply) return nullptr;
  EXPECT_EQ(reply->status, 200) << reply->body;
  return json::parse(reply->body)["result"];
}

// The name passes through JSON twice, in the call and in the answer. Quotes, angle brackets, outer
// spaces and non-ASCII letters must come out as they went in, and an empty name is not replaced.
TEST(Bridge, GreetPutsTheNameInPlaceUnchanged) {
  RunningProgram program;
  const std::pair<const char*, const char*> cases[] = {
      {"World", "Hello World, It's show time!"},
      {"", "Hello , It's show time!"},
      {" \"<世界>\" ", "Hello  \"<世界>\" , It's show time!"},
  };
  for (const auto& [name, greeting] : cases) {
    EXPECT_EQ(resultOf(program.call(callBody("Greet", {name}))), greeting);
  }
}

TEST(Bridge, CallsThatDoNotFitTheMethodAreRefusedAndDoNotRun) {
  RunningProgram program;
  const json before = resultOf(program.call(callBody("GetConfig", json::array())));
  // Each body breaks one rule: an argument too few, a number or a null in place of a text, an
  // argument too many, an unknown method, args that are no array, no method at all, and no JSON.
  const std::string refused[] = {
      callBody("SetConfig", {"download_dir"}),
      callBody("SetConfig", json::array({"download_dir", 5})),
      callBody("SetConfig", json::array({"download_dir", nullptr})),
      callBody("SetConfig", {"download_dir", "/x", "extra"}),
      callBody("NoSuchMethod", json::array()),
      R"({"method":"SetConfig","args":"download_dir"})",
      R"({"args":["a","b"]})",
      "not json",
  };
  for (const auto& body : refused) {
    const auto reply = program.call(body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400) << body;
    EXPECT_TRUE(json::parse(reply->body)["error"].is_string()) << body;
  }
  // A status of 400 does not prove that nothing ran; the unchanged configuration shows that no
  // refused SetConfig took effect.
  EXPECT_EQ(resultOf(program.call(callBody("GetConfig", json::array()))), before);
}

TEST(Bridge, SettingsChangeInMemoryAndReachTheFileOnSave) {
  RunningProgram program;
  EXPECT_TRUE(resultOf(program.call(callBody("SetConfig", {"Network", "local"}))).is_null());
  // GetConfig answers with a text that itself holds JSON, hence the second parse. The key set as
  // "Network" reads back as "network".
  const json config = json::parse(resultOf(program.call(callBody("GetConfig", json::array()))).get<std::string>());
  EXPECT_EQ(config["network"], "local");
  EXPECT_EQ(program.dir().read("config.yaml").find("local"), std::string::npos);
  EXPECT_TRUE(resultOf(program.call(callBody("SaveConfig", json::array()))).is_null());
  EXPECT_NE(program.dir().read("config.yaml").find("network: local"), std::string::npos);
}

TEST(Bridge, ASlowCallDoesNotHoldUpOthers) {
  // A yt-dlp that takes its time: twenty probes are under way when GetConfig is asked.
  RunningProgram program({}, [](const TempDir& dir) {
    // Arguments containing "warm-up" are answered at once with an empty object; anything else
    // takes three seconds. The wait below can thus ask often without slowing the test.
    dir.write("ytdlp", "#!/bin/sh\ncase \"$*\" in *warm-up*) echo '{}'; exit 0;; esac\nsleep 3\necho '{\"slow\":true}'\n");
    ::chmod((dir / "ytdlp").c_str(), 0755);
    std::filesystem::create_symlink("/usr/bin/ffmpeg", dir / "ffmpeg");
  });
  // Tool provisioning runs in the background at start; until it has published
  // the tool's path a probe answers "" at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The newline is the one echo prints, so this matches only when the script itself has
    // answered. The pauses add up to 5 seconds at most (100 times 50 ms).
    if (resultOf(program.call(callBody("ParseYoutuVideo", {"https://www.youtube.com/watch?v=warm-up"}))) == "{}\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  using Clock = std::chrono::steady_clock;
  std::vector<std::future<Clock::time_point>> slow;
  for (int i = 0; i < 20; ++i) {
    // The async policy gives each probe its own thread; with the default policy they could be
    // deferred until get() and run one after another.
    slow.push_back(std::async(std::launch::async, [&program] {
      const auto reply = program.call(callBody("ParseYoutuVideo", {"https://www.youtube.com/watch?v=abc"}));
      EXPECT_TRUE(reply) << httplib::to_string(reply.error());
      if (reply) { EXPECT_NE(reply->body.find("slow"), std::string::npos) << reply->status << " " << reply->body; }
      return Clock::now();
    }));
  }
  // Long enough for the probes to get under way, and far shorter than the three seconds each of
  // them takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(resultOf(program.call(callBody("GetConfig", json::array()))).is_string());
  const auto answeredAt = Clock::now();
  // Each probe notes its time after its reply, so GetConfig must have been answered before the
  // first of the twenty finished.
  for (auto& done : slow) EXPECT_LT(answeredAt, done.get());
}

TEST(Bridge, AccessNeedsTheCookieOurHostAndOurOrigin) {
  RunningProgram program;
  const std::string call = callBody("Greet", {"x"});
  // The port is part of an origin, and it is known only once the program runs.
  const std::string origin = "http://127.0.0.1:" + std::to_string(program.port());
  struct Case {
    const char* what;
    bool cookie;
    httplib::Headers headers;
    const char* method;
    const char* path;
    int status;
  };
  // Each refused row departs from an accepted request in one respect, so that its 403 can be
  // traced to that check. The page at "/" needs no cookie, which leaves the foreign host as the
  // reason there.
  const std::vector<Case> cases = {
      {"call with cookie", true, {}, "POST", "/bridge/call", 200},
      {"call with our origin", true, {{"Origin", origin}}, "POST", "/bridge/call", 200},
      {"call without cookie", false, {}, "POST", "/bridge/call", 403},
      {"call from a foreign origin", true, {{"Origin", "http://evil.example"}}, "POST", "/bridge/call", 403},
      {"call to a foreign host", true, {{"Host", "evil.example:" + std::to_string(program.port())}}, "POST", "/bridge/call", 403},
      {"page to a foreign host", false, {{"Host", "evil.example"}}, "GET", "/", 403},
      {"events without cookie", false, {}, "GET", "/bridge/events", 403},
      {"events from a foreign origin", true, {{"Origin", "http://evil.example"}}, "GET", "/bridge/events", 403},
      {"media without cookie", false, {}, "GET", "/L2V0Yy9ob3N0bmFtZQ==.file", 403},
      {"a wrong session secret", false, {}, "GET", "/session/0000", 403},
  };
  for (const auto& c : cases) {
    auto client = program.client(c.cookie);
    httplib::Result reply = std::string(c.method) == "POST"
                                ? client->Post(c.path, c.headers, call, "application/json")
                                : client->Get(c.path, c.headers, [](const char*, size_t) { return true; });
    if (c.status == 200) {
      ASSERT_TRUE(reply) << c.what;
      EXPECT_EQ(reply->status, 200) << c.what;
    } else {
      ASSERT_TRUE(reply) << c.what;
      EXPECT_EQ(reply->status, c.status) << c.what;
    }
  }
  // The cookie reads name=value, and the secret is what follows the first equals sign.
  const std::string secret = program.cookie().substr(program.cookie().find('=') + 1);
  EXPECT_EQ(program.dir().read("logs.log").find(secret), std::string::npos) << "the secret stays out of the log";
}

TEST(Startup, LeftoverUpdateScriptsAreRemoved) {
  // The files are written before the program starts, since the removal happens at startup. keep.sh
  // shows that the ending .sh alone does not get a file removed.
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
  // Binding to a free port and keeping it makes sure that the port is really taken when the
  // program asks for it.
  const int taken = occupant.bind_to_any_port("127.0.0.1");
  std::thread listening([&occupant] { occupant.listen_after_bind(); });
  while (!occupant.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RunningProgram program(std::map<std::string, std::string>{{"KELVO_PORT", std::to_string(taken)}});
  EXPECT_NE(program.port(), taken);
  EXPECT_EQ(resultOf(program.call(callBody("Greet", {"x"}))), "Hello x, It's show time!");
  EXPECT_NE(program.dir().read("logs.log").find("level=error"), std::string::npos);
  // Stopping comes before joining: the thread sits in listen_after_bind until the server is
  // stopped.
  occupant.stop();
  listening.join();
}

TEST(Bridge, PageFilesAndSettingsNeedNoCookie) {
  RunningProgram program(std::map<std::string, std::string>{{"KELVO_API_BASE", "http://127.0.0.1:9/api"}});
  auto client = program.client(false);
  const auto settings = client->Get("/app-settings.js");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->status, 200);
  // Matches the exact spelling of the settings, with no space after the colon.
  EXPECT_NE(settings->body.find("\"apiBase\":\"http://127.0.0.1:9/api\""), std::string::npos);
}

TEST(Bridge, ASecondStartHandsItsArgumentsToTheRunningOne) {
  RunningProgram program;
  kelvo::testing::SseParser parser;
  std::atomic<bool> seen = false;
  // Returning false from the receiver ends the otherwise open-ended request, so the thread
  // finishes once launchArgs has come. The parser belongs to this thread until the join; only then
  // may the test read its messages.
  std::thread reader([&] {
    program.client()->Get("/bridge/events", [&](const char* data, size_t length) {
      parser.feed(data, length);
      for (const auto& [event, payload] : parser.messages()) {
        if (event == "launchArgs") seen = true;
      }
      return !seen.load();
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stream is open

  // The child leaves through _exit when something fails, so it never runs on into the test
  // program's own code or exit handlers. 126 means that the folder could not be entered, 127 that
  // the program could not be started.
  const pid_t second = ::fork();
  if (second == 0) {
    if (::chdir(program.dir().path().c_str()) != 0) ::_exit(126);
    ::setenv("XDG_RUNTIME_DIR", program.dir().path().c_str(), 1);
    ::setenv("KELVO_HEADLESS", "1", 1);
    ::setenv("KELVO_PORT", "0", 1);
    ::setenv("KELVO_YTDLP_RELEASES", "http://127.0.0.1:9/ytdlp-releases", 1);  // no check leaves the machine
    ::execl(KELVO_BINARY, KELVO_BINARY, "--open", "two words", "ünï", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  ::waitpid(second, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  // The second start has to end by itself with success after handing over, not stay running beside
  // the first.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  reader.join();
  ASSERT_TRUE(seen);
  for (const auto& [event, payload] : parser.messages()) {
    if (event == "launchArgs") {
      // One start gives one inner list, without the program's own name. "two words" stays a single
      // argument, and the non-ASCII letters are not escaped.
      EXPECT_EQ(payload, R"([["--open","two words","ünï"]])");
    }
  }
}

}  // namespace
