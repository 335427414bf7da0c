// The bridge over real HTTP against the program running headless.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/running_program.h"
#include "support/sse_reader.h"

namespace {

using kelvo::testing::RunningProgram;
using kelvo::testing::TempDir;
using nlohmann::json;

// Drives a running program over HTTP and checks how it answers its page and how it refuses others.
// callBody builds the JSON request, program.call posts it, and resultOf unpacks a successful
// reply. Tests of refusals read the raw reply instead, because its status and error text are what
// they check. Each test starts its own RunningProgram, and the two access tests build their
// headers row by row, so every row states exactly which credentials and origin it presents.
std::string callBody(const std::string& method, const json& args) {
  return json{{"method", method}, {"args", args}}.dump();
}

// A failed transport or a status other than 200 is recorded as a test failure but does not stop
// the test. Without a reply there is no body to parse, so the caller gets JSON null and its own
// comparison runs on that.
json resultOf(const httplib::Result& reply) {
  EXPECT_TRUE(reply);
  if (!reply) return nullptr;
  EXPECT_EQ(reply->status, 200) << reply->body;
  return json::parse(reply->body)["result"];
}

// The three names cover plain text, an empty name and one with outer spaces, quotes and non-ASCII
// characters. The last must survive JSON escaping in both directions without being trimmed or
// escaped a second time.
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

// A refusal alone would not show that the method was left alone, so the configuration is read
// before and after the bad calls and must be equal.
TEST(Bridge, CallsThatDoNotFitTheMethodAreRefusedAndDoNotRun) {
  RunningProgram program;
  // json::array() is needed for an empty argument list, since {} would build JSON null. A
  // non-empty list such as {"download_dir"} does become an array.
  const json before = resultOf(program.call(callBody("GetConfig", json::array())));
  // The first four bodies name a real method but give it too few arguments, a number, a null and
  // one argument too many. The rest have an unknown method, arguments that are not an array, no
  // method at all, and text that is not JSON.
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
  EXPECT_EQ(resultOf(program.call(callBody("GetConfig", json::array()))), before);
}

// Writes all openings and then all closings, so nested("[", "]", 3) gives [[[]]]. With {"a": as
// the opening, depth 2 gives {"a":{"a":}}, where the innermost value is absent, so a parser
// reading from the left reaches that gap only after the last opening.
std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(Bridge, DeeplyNestedArgumentsAreRefusedAndTheProgramLivesOn) {
  RunningProgram program;
  // The deep nesting stands in three places: as the argument list, inside it, and under a key the
  // bridge has no use for. The short bodies after them are valid JSON of the wrong shape, so depth
  // is not the only ground for refusal.
  const std::string refused[] = {
      R"({"method":"Greet","args":)" + nested("[", "]", 70'000) + "}",
      R"({"method":"Greet","args":[)" + nested("[", "]", 70'000) + "]}",
      R"({"method":"Greet","args":["x"],"extra":)" + nested("{\"a\":", "}", 70'000) + "}",
      R"({"method":"Greet","args":[{"a":"x"}]})",
      R"({"method":"Greet","args":{"0":"x"}})",
      R"({"method":["Greet"],"args":["x"]})",
      R"(["Greet","x"])",
  };
  for (const auto& body : refused) {
    const auto reply = program.call(body);
    // Only the first 60 characters go into the message, because the nested bodies run to 140,000
    // characters and more.
    ASSERT_TRUE(reply) << body.substr(0, 60);
    EXPECT_EQ(reply->status, 400) << body.substr(0, 60);
    EXPECT_TRUE(json::parse(reply->body)["error"].is_string()) << body.substr(0, 60);
  }
  EXPECT_EQ(resultOf(program.call(callBody("Greet", {"still here"}))), "Hello still here, It's show time!");
  // Key order does not matter and an unknown key with a plain value is accepted, so the refusal of
  // "extra" above comes from its content and not from its presence.
  EXPECT_EQ(resultOf(program.call(R"({"args":["later"],"method":"Greet","other":1})")), "Hello later, It's show time!");
}

TEST(Bridge, SettingsChangeInMemoryAndReachTheFileOnSave) {
  RunningProgram program;
  EXPECT_TRUE(resultOf(program.call(callBody("SetConfig", {"Network", "local"}))).is_null());
  // GetConfig returns its configuration as a string holding JSON, so the text is parsed a second
  // time after resultOf has parsed the reply.
  const json config = json::parse(resultOf(program.call(callBody("GetConfig", json::array()))).get<std::string>());
  EXPECT_EQ(config["network"], "local");
  // SetConfig must leave the file alone. The search is for "local" anywhere in it, so this also
  // relies on the starting file not containing that word.
  EXPECT_EQ(program.dir().read("config.yaml").find("local"), std::string::npos);
  EXPECT_TRUE(resultOf(program.call(callBody("SaveConfig", json::array()))).is_null());
  EXPECT_NE(program.dir().read("config.yaml").find("network: local"), std::string::npos);
}

TEST(Bridge, ASlowCallDoesNotHoldUpOthers) {
  // A yt-dlp that says it started, then waits until the test lets it finish.
  const auto started = std::make_shared<std::filesystem::path>();
  // The directory is known only once the setup callback receives it, so the callback fills in both
  // paths for the rest of the test to use.
  const auto gate = std::make_shared<std::filesystem::path>();
  RunningProgram program({}, [&](const TempDir& dir) {
    *started = dir / "started";
    *gate = dir / "gate";
    std::filesystem::create_directory(*started);
    // The tool folder is <XDG_RUNTIME_DIR>/kelvo, private to the user.
    std::filesystem::create_directory(dir / "kelvo");
    ::chmod((dir / "kelvo").c_str(), 0700);
    // A probe whose arguments contain "warm-up" prints {} and exits without leaving a trace. Any
    // other probe creates a file named after its process id in the started folder, checks for the
    // gate every 50 ms, and prints its result once the gate exists. Counting those files therefore
    // counts the real probes that have begun.
    dir.write("kelvo/ytdlp", "#!/bin/sh\ncase \"$*\" in *warm-up*) echo '{}'; exit 0;; esac\n"
                             "touch '" + started->string() + "/'$$\n"
                             "while [ ! -e '" + gate->string() + "' ]; do sleep 0.05; done\n"
                             "echo '{\"slow\":true}'\n");
    ::chmod((dir / "kelvo" / "ytdlp").c_str(), 0755);
    std::filesystem::create_symlink("/usr/bin/ffmpeg", dir / "kelvo" / "ffmpeg");
  });
  // Tool provisioning runs in the background at start; until it has published
  // the tool's path a probe answers "" at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // echo adds a newline, hence "{}\n". The loop sleeps for at most 100 times 50 ms, 5 seconds in
    // total, and then goes on even if the tool has not answered.
    if (resultOf(program.call(callBody("ParseYoutuVideo", {"https://www.youtube.com/watch?v=warm-up"}))) == "{}\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Declared before the futures so that it outlives them: a future from std::async waits for its
  // task when destroyed, and the tasks write to this counter.
  std::atomic<int> finished{0};
  std::vector<std::future<void>> slow;
  for (int i = 0; i < 20; ++i) {
    // std::launch::async gives every call its own thread. With a deferred launch no call would be
    // sent until get(), and the wait for twenty probes could not succeed.
    slow.push_back(std::async(std::launch::async, [&program, &finished] {
      const auto reply = program.call(callBody("ParseYoutuVideo", {"https://www.youtube.com/watch?v=abc"}));
      // Counted before the reply is checked, so a call that came back with an error also counts as
      // finished.
      ++finished;
      EXPECT_TRUE(reply) << httplib::to_string(reply.error());
      if (reply) { EXPECT_NE(reply->body.find("slow"), std::string::npos) << reply->status << " " << reply->body; }
    }));
  }
  // Every probe leaves one file in the started folder and does not remove it, so the number of
  // entries is the number of probes started so far.
  const auto inFlight = [&] {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator(*started),
                                          std::filesystem::directory_iterator()));
  };
  // All twenty probes are running; none can end before the gate opens.
  for (int waited = 0; inFlight() < 20 && waited < 6000; ++waited) {
    // Up to 6000 rounds of 20 ms allow two minutes for twenty shell processes to start on a busy
    // machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(inFlight(), 20) << "the program ran the probes one after another";

  auto quick = std::async(std::launch::async, [&program] { return program.call(callBody("GetConfig", json::array())); });
  // A generous limit only turns a call held behind the probes into a failure instead of a hang.
  const bool answered = quick.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // An EXPECT and not an ASSERT: leaving here would skip opening the gate, and the destructors of
  // the futures would then wait for probes that cannot end.
  EXPECT_TRUE(answered) << "GetConfig waited behind the probes";
  EXPECT_EQ(finished, 0) << "a probe ended before the gate opened";
  // The script tests only that the file exists. This must come before the get() calls below, which
  // wait for calls that may depend on the gate.
  std::ofstream(*gate).put('\n');
  EXPECT_TRUE(resultOf(quick.get()).is_string());
  for (auto& done : slow) done.get();
  EXPECT_EQ(finished, 20);
}

// Each row sends one request and compares only the status. Accepted rows stand beside refused
// ones, so a server that refused everything would fail as well.
TEST(Bridge, AccessNeedsTheCookieTheKeyOurHostAndOurOrigin) {
  RunningProgram program;
  const std::string call = callBody("Greet", {"x"});
  const std::string origin = "http://127.0.0.1:" + std::to_string(program.port());
  const httplib::Headers none;
  const httplib::Headers cookieOnly = {{"Cookie", program.cookie()}};
  // Carries the right cookie, so a 403 for this row comes from the key check and not from a
  // missing session.
  const httplib::Headers wrongKey = {{"Cookie", program.cookie()}, {"X-Kelvo-Bridge-Key", std::string(64, '0')}};
  const httplib::Headers keyOnly = {{"X-Kelvo-Bridge-Key", program.bridgeKey()}};
  const httplib::Headers page = program.sessionHeaders();
  // Takes the headers by value, so adding an Origin or Host for one row leaves page unchanged for
  // the others.
  const auto with = [](httplib::Headers headers, const std::string& name, const std::string& value) {
    headers.emplace(name, value);
    return headers;
  };
  struct Case {
    const char* what;
    httplib::Headers headers;
    const char* method;
    const char* path;
    int status;
  };
  const std::vector<Case> cases = {
      {"call from our page", page, "POST", "/bridge/call", 200},
      {"call with our origin", with(page, "Origin", origin), "POST", "/bridge/call", 200},
      {"call without cookie or key", none, "POST", "/bridge/call", 403},
      {"call with the cookie only", cookieOnly, "POST", "/bridge/call", 403},
      {"call with a wrong key", wrongKey, "POST", "/bridge/call", 403},
      {"call with the key only", keyOnly, "POST", "/bridge/call", 403},
      {"call from a foreign origin", with(page, "Origin", "http://evil.example"), "POST", "/bridge/call", 403},
      {"call from another port of ours", with(page, "Origin", "http://127.0.0.1:1"), "POST", "/bridge/call", 403},
      {"call to a foreign host", with(page, "Host", "evil.example:" + std::to_string(program.port())), "POST",
       "/bridge/call", 403},
      {"page to a foreign host", {{"Host", "evil.example"}}, "GET", "/", 403},
      {"events from our page", page, "GET", "/bridge/events", 200},
      {"events without cookie", none, "GET", "/bridge/events", 403},
      {"events with the cookie only", cookieOnly, "GET", "/bridge/events", 403},
      {"events from a foreign origin", with(page, "Origin", "http://evil.example"), "GET", "/bridge/events", 403},
      {"media without cookie", none, "GET", "/L2V0Yy9ob3N0bmFtZQ==.file", 403},
      {"a wrong session secret", none, "GET", "/session/0000", 403},
  };
  for (const auto& c : cases) {
    // A new client per row keeps a cancelled event stream from affecting the next request. It must
    // not add session headers of its own, or the rows without credentials would test nothing.
    auto client = program.client(false);
    // Stays 0 when no response head arrives, which matches no expected status and so fails the
    // row.
    int status = 0;
    if (std::string(c.method) == "POST") {
      const auto reply = client->Post(c.path, c.headers, call, "application/json");
      ASSERT_TRUE(reply) << c.what;
      status = reply->status;
    } else {
      // An open event stream is left once its head has come.
      client->Get(
          c.path, c.headers,
          [&status](const httplib::Response& response) {
            // Returning false on a 200 cancels the request, because an event stream has no end to
            // wait for. Get then reports an error even for an accepted row, so the status is kept
            // here instead of being taken from its result.
            status = response.status;
            return status != 200;
          },
          [](const char*, size_t) { return true; });
    }
    EXPECT_EQ(status, c.status) << c.what;
  }
  // Takes what follows the first equals sign, so a cookie of the form name=abc yields abc.
  const std::string secret = program.cookie().substr(program.cookie().find('=') + 1);
  EXPECT_EQ(program.dir().read("logs.log").find(secret), std::string::npos) << "the secret stays out of the log";
}

// The script itself is served to everyone with status 200. Only the presence of the bridge key in
// it depends on who asks.
TEST(Bridge, TheSettingsScriptHandsTheKeyOnlyToOurOwnPage) {
  RunningProgram program(std::map<std::string, std::string>{{"KELVO_API_BASE", "http://127.0.0.1:9/api"}});
  const std::string origin = "http://127.0.0.1:" + std::to_string(program.port());
  const std::string cookie = program.cookie();
  struct Case {
    const char* what;
    httplib::Headers headers;
    bool key;
  };
  // Browsers ignore the port when they decide what is the same site, so a page from another local
  // server arrives as "same-site" and must not get the key. The two Referer rows leave out
  // Sec-Fetch-Site, so there the referrer has to decide, port included.
  const std::vector<Case> cases = {
      {"our page", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"our page, by its referrer", {{"Cookie", cookie}, {"Referer", origin + "/#/home"}}, true},
      {"no cookie", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"a page of another server on 127.0.0.1", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"a foreign site", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"another port by its referrer", {{"Cookie", cookie}, {"Referer", "http://127.0.0.1:1/"}}, false},
      {"no word of where it comes from", {{"Cookie", cookie}}, false},
  };
  for (const auto& c : cases) {
    const auto settings = program.client(false)->Get("/app-settings.js", c.headers);
    ASSERT_TRUE(settings) << c.what;
    EXPECT_EQ(settings->status, 200) << c.what;
    EXPECT_NE(settings->body.find("\"apiBase\":\"http://127.0.0.1:9/api\""), std::string::npos) << c.what;
    // Compares presence with expectation, so a key withheld from our page fails just as a key
    // given to another one does.
    EXPECT_EQ(settings->body.find(program.bridgeKey()) != std::string::npos, c.key) << c.what;
    // The same address gives different bodies depending on the request headers, so a stored copy
    // holding the key could otherwise be reused for a request that should not see it.
    EXPECT_EQ(settings->get_header_value("Cache-Control"), "no-store") << c.what;
  }
}

}  // namespace
