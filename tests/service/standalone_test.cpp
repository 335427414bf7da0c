// The two ways to run the service, as a user starts them: kelvo-service on its
// own, and the program with the service inside.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "service/support/program_output.h"
#include "service/support/service_fixture.h"
#include "support/running_program.h"
#include "ytdlp_update/release_channel_fixture.h"

namespace kelvo::testing {
namespace {

// The help run has to end with exit code 0 before its text is read, so the search sees the
// finished output. The names are looked up one by one, and a failure tells which option is absent.
// The list is kept by hand, so a new option is checked here only once its name is added to it.
TEST(Standalone, HelpListsEveryOption) {
  TempDir dir;
  ProgramOutput help(KELVO_SERVICE_BINARY, {"--help"}, {}, dir.path().string());
  EXPECT_EQ(help.wait(), 0);
  const std::string text = help.text();
  for (const char* option : {"--listen", "--database", "--public-base", "--allow-origin", "--data-dir", "--ffmpeg",
                             "--ytdlp", "--ytdlp-releases", "--in-china", "--smtp-url", "--smtp-from", "--sms-webhook",
                             "--google-client-id", "--google-client-secret", "--wechat-app-id", "--wechat-secret",
                             "--parse-limit", "--merge-limit", "--files-dir", "--merge-workers", "--merge-lease-ms",
                             "--merge-renew-ms", "--merge-poll-ms", "--trusted-proxy", "--code-failure-limit",
                             "--codes-per-address", "--codes-per-client", "--sign-in-failure-limit",
                             "--sign-in-failures-per-client", "--sign-in-starts-per-client", "--password-hashes",
                             "--password-hash-queue", "--records-per-customer", "--smtp-allow-plain"}) {
    // A whole word: "--ytdlp" must not be taken for the start of "--ytdlp-releases".
    const std::regex named(std::string(R"((^|[\s,\[]))") + option + R"(([\s=,\]]|$))");
    // The option goes into the pattern unescaped, which works because letters and hyphens stand
    // for themselves outside a bracket class. With "--ytdlp", the text "--ytdlp-releases" gives no
    // match: the character after the name is a hyphen, which the closing group does not take.
    EXPECT_TRUE(std::regex_search(text, named)) << option << " in\n" << text;
  }
}

// Every refused start must do two things: exit with a nonzero code, and print a text that leads
// the user to the setting at fault. Port 0 lets the system choose a free port, so no run can fail
// merely because a port is taken.
TEST(Standalone, BadSettingsEndWithAClearError) {
  TempDir dir;
  ProgramOutput noDatabase(KELVO_SERVICE_BINARY, {"--listen", "127.0.0.1:0"}, {}, dir.path().string());
  EXPECT_NE(noDatabase.wait(), 0);
  EXPECT_NE(noDatabase.text().find("--database"), std::string::npos);
  ProgramOutput badListen(KELVO_SERVICE_BINARY, {"--listen", "nowhere", "--database", "x.db"}, {}, dir.path().string());
  EXPECT_NE(badListen.wait(), 0);
  EXPECT_NE(badListen.text().find("ADDR:PORT"), std::string::npos);
  ProgramOutput postgres(KELVO_SERVICE_BINARY,
                         {"--listen", "127.0.0.1:0", "--database", "postgres://127.0.0.1/k", "--data-dir",
                          (dir / "data").string()},
                         {},
                         dir.path().string());
  EXPECT_NE(postgres.wait(), 0);
  EXPECT_NE(postgres.text().find("PostgreSQL"), std::string::npos);
  // The named text is what the output has to contain: mostly the option to blame, but in the proxy
  // case the rejected value itself.
  struct Case {
    std::vector<std::string> args;
    std::string named;
  };
  // The first case sets the lease and its renewal to the same 1000 ms: equal is already refused,
  // and the renewal is the one blamed. The others cover zero, a negative number and a word where a
  // number belongs.
  const std::vector<Case> badMergeSettings = {
      {{"--merge-lease-ms", "1000", "--merge-renew-ms", "1000"}, "--merge-renew-ms"},
      {{"--merge-lease-ms", "0"}, "--merge-lease-ms"},
      {{"--merge-poll-ms", "-5"}, "--merge-poll-ms"},
      {{"--merge-renew-ms", "soon"}, "--merge-renew-ms"},
  };
  for (const auto& bad : badMergeSettings) {
    // Each case gets the same listener and database file, with its own options appended, so the
    // expected name can be tied to what was appended.
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--database", (dir / "bad.db").string()};
    args.insert(args.end(), bad.args.begin(), bad.args.end());
    ProgramOutput refused(KELVO_SERVICE_BINARY, args, {}, dir.path().string());
    EXPECT_NE(refused.wait(), 0) << bad.named;
    EXPECT_NE(refused.text().find(bad.named), std::string::npos) << refused.text();
  }
  // What an operator can get wrong when the service faces the public.
  const std::vector<Case> badOperatorSettings = {
      // Its links would name an address no client can reach.
      {{"--listen", "0.0.0.0:0", "--database", (dir / "bad.db").string()}, "--public-base"},
      {{"--listen", "[::]:0", "--database", (dir / "bad.db").string()}, "--public-base"},
      // Finished files would land in a temporary folder.
      {{"--listen", "127.0.0.1:0", "--database", "postgresql://kelvo@127.0.0.1:1/kelvo"}, "--data-dir"},
      {{"--listen", "127.0.0.1:0", "--database", (dir / "bad.db").string(), "--trusted-proxy", "proxy.example.com"},
       "proxy.example.com"},
  };
  // These cases carry their whole command line, since in most of them the listener or the database
  // is itself part of what is wrong.
  for (const auto& bad : badOperatorSettings) {
    ProgramOutput refused(KELVO_SERVICE_BINARY, bad.args, {}, dir.path().string());
    EXPECT_NE(refused.wait(), 0) << bad.named;
    EXPECT_NE(refused.text().find(bad.named), std::string::npos) << refused.text();
    // A service that announced itself and only then gave up would pass the two checks above; this
    // one requires the refusal to come before it listens.
    EXPECT_EQ(refused.text().find("kelvo-service listening on"), std::string::npos) << refused.text();
  }
}

TEST(Standalone, WithoutADataFolderItsFilesGoBesideItsSqliteDatabase) {
  TempDir dir;
  // The database is put one level below the working directory. Finding "files" inside "db"
  // therefore shows that the folder follows the database and not the place the service was started
  // from.
  std::filesystem::create_directories(dir / "db");
  ProgramOutput service(KELVO_SERVICE_BINARY,
                        {"--listen", "127.0.0.1:0", "--public-base", "https://svc.example.com", "--database",
                         "sqlite://" + (dir / "db" / "s.db").string()},
                        {}, dir.path().string());
  // The line announces the public base instead of the local port. Waiting for it also orders the
  // test: the folder is looked for only once the service has reported that it is up.
  ASSERT_TRUE(service.await("listening on https://svc\\.example\\.com")) << service.text();
  EXPECT_TRUE(std::filesystem::is_directory(dir / "db" / "files")) << service.text();
}

// Walks through registration as a user without a mail server would: ask for a code, read it from
// the service's output, sign up with it, then sign in.
TEST(Standalone, RegisterByMailWithTheCodeItPrints) {
  TempDir dir;
  ProgramOutput service(KELVO_SERVICE_BINARY,
                        {"--listen", "127.0.0.1:0", "--database", "sqlite://" + (dir / "s.db").string()}, {},
                        dir.path().string());
  // With port 0 the real port is known only from this line, so the pattern captures it for the
  // requests that follow.
  const auto port = service.await("listening on http://127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_TRUE(port) << service.text();
  EXPECT_TRUE(service.await("verification codes are printed here")) << service.text();
  const int p = std::stoi(*port);

  // The mark is taken before the request, because the code may be printed before the reply
  // arrives. Searching from here finds that code and nothing printed earlier.
  const std::size_t before = service.size();
  const Reply sent = postForm(p, "/api/v1/client/customer/send/mail/code",
                            {{"email", "reader@example.com"}, {"cid", "1"}, {"lang", "en"}, {"app", "1024"}});
  ASSERT_EQ(sent.state(), 0) << sent.body;
  const auto code = service.await("Verification code for reader@example\\.com: ([0-9]{6})", before);
  ASSERT_TRUE(code) << service.text();

  // The "lang" field is sent twice with different values; a form with a repeated field must still
  // be accepted.
  const Reply signup = postForm(p, "/api/v1/client/customer/signup",
                              {{"email", "reader@example.com"}, {"code", *code}, {"password", "read3r"},
                               {"terms", "true"}, {"cid", "1"}, {"lang", "cn"}, {"lang", "en"}, {"app", "1024"}});
  ASSERT_EQ(signup.state(), 0) << signup.body;
  // The standalone service never makes an account at sign-in.
  const Reply unknown = postForm(p, "/api/v1/client/customer/login", {{"name", "other@example.com"}, {"password", "abc123"}});
  EXPECT_EQ(unknown.state(), 1);
  const Reply login = postForm(p, "/api/v1/client/customer/login", {{"name", "reader@example.com"}, {"password", "read3r"}});
  EXPECT_EQ(login.state(), 0);
  EXPECT_EQ(service.text().find("read3r"), std::string::npos);  // passwords never reach the output
}

// The service keeps its own yt-dlp under its data folder current from the
// release channel, and parses with that copy.
TEST(Standalone, KeepsItsOwnYtdlpCurrentAndParsesWithIt) {
  namespace updates = kelvo::ytdlp_update::testing;
  TempDir dir;
  // The two versions are years apart, 2023.03.04 against 2099.01.01, so the published one is
  // plainly the newer.
  const std::string old = updates::zipappOfVersion("2023.03.04");
  updates::writeFile(dir / "system-ytdlp", old, 0755);
  const std::string fresh = updates::makeZipapp(
      "import json, sys\n"
      "if sys.argv[1:] == ['--version']:\n    print('2099.01.01')\n    sys.exit(0)\n"
      "print(json.dumps({'title': 'Parsed by the fresh copy', 'duration': 3, 'formats': [{'format_id': '18', "
      "'url': 'http://127.0.0.1:9/v.mp4', 'ext': 'mp4', 'vcodec': 'avc1', 'acodec': 'mp4a', 'height': 360, "
      "'format_note': '360p'}]}))\n");
  // Declared before the service, the release server is destroyed after it, so the channel exists
  // for as long as the service may ask. The release is published before the service starts, ready
  // for its first look.
  updates::ReleaseServer releases;
  releases.publish(fresh);
  const std::vector<std::string> args{"--listen", "127.0.0.1:0", "--database", "sqlite://" + (dir / "s.db").string(),
                                      "--data-dir", (dir / "data").string(), "--ytdlp", (dir / "system-ytdlp").string(),
                                      "--ytdlp-releases", releases.channel()};
  ProgramOutput service(KELVO_SERVICE_BINARY, args, {}, dir.path().string());
  const auto port = service.await("listening on http://127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_TRUE(port) << service.text();
  // The files and the parse below depend on the update being finished, so the test waits for this
  // message first.
  ASSERT_TRUE(service.await("yt-dlp updated to 2099\\.01\\.01")) << service.text();
  EXPECT_EQ(updates::readFile(dir / "data" / "tools" / "yt-dlp"), fresh);
  // The replaced copy is kept next to the new one. Its bytes equal the configured tool's, although
  // nothing was placed in the data folder by the test.
  EXPECT_EQ(updates::readFile(dir / "data" / "tools" / "yt-dlp.previous"), old);
  EXPECT_EQ(updates::readFile(dir / "system-ytdlp"), old);  // the configured tool is left alone

  const int p = std::stoi(*port);
  const std::size_t before = service.size();
  ASSERT_EQ(postForm(p, "/api/v1/client/customer/send/mail/code", {{"email", "fresh@example.com"}, {"cid", "1"}}).state(), 0);
  const auto code = service.await("Verification code for fresh@example\\.com: ([0-9]{6})", before);
  ASSERT_TRUE(code) << service.text();
  ASSERT_EQ(postForm(p, "/api/v1/client/customer/signup",
                     {{"email", "fresh@example.com"}, {"code", *code}, {"password", "fr3sh1"}, {"terms", "true"}, {"cid", "1"}})
                  .state(),
              0);
  const Reply login = postForm(p, "/api/v1/client/customer/login", {{"name", "fresh@example.com"}, {"password", "fr3sh1"}});
  ASSERT_EQ(login.state(), 0) << login.body;
  const std::string token = login.json["message"]["token"].get<std::string>();
  // The new copy never opens the link, so nothing has to answer at this address.
  const Reply parsed = postForm(p, "/api/v1/client/parse/video", {{"url", "http://127.0.0.1:9/page"}}, token);
  ASSERT_EQ(parsed.state(), 0) << parsed.body;
  EXPECT_NE(parsed.body.find("Parsed by the fresh copy"), std::string::npos) << parsed.body;
}

// An operator's stop does not wait out a parse that hangs: its yt-dlp is
// ended with it, and the request is answered.
TEST(Standalone, AStopEndsAParseUnderWayAndItsYtdlp) {
  TempDir dir;
  const auto pidFile = dir / "ytdlp.pid";
  // The shell writes its own process id and then "exec" turns that same process into the sleep.
  // Without "exec" the sleep would be a child with another id, and the check at the end would look
  // at the wrong process.
  kelvo::ytdlp_update::testing::writeFile(dir / "ytdlp", "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nexec sleep 600\n",
                                          0755);
  ProgramOutput service(KELVO_SERVICE_BINARY,
                        {"--listen", "127.0.0.1:0", "--database", "sqlite://" + (dir / "s.db").string(), "--ytdlp",
                         (dir / "ytdlp").string(), "--ytdlp-releases", ""},
                        {}, dir.path().string());
  const auto port = service.await("listening on http://127\\.0\\.0\\.1:([0-9]+)");
  ASSERT_TRUE(port) << service.text();
  const int p = std::stoi(*port);
  const std::size_t before = service.size();
  ASSERT_EQ(postForm(p, "/api/v1/client/customer/send/mail/code", {{"email", "stop@example.com"}}).state(), 0);
  const auto code = service.await("Verification code for stop@example\\.com: ([0-9]{6})", before);
  ASSERT_TRUE(code) << service.text();
  const Reply made = postForm(p, "/api/v1/client/customer/signup",
                              {{"email", "stop@example.com"}, {"code", *code}, {"password", "st0pped"}, {"terms", "true"}});
  ASSERT_EQ(made.state(), 0) << made.body;
  const std::string token = made.message()["token"].get<std::string>();

  std::optional<Reply> parsed;
  // The request stays open while the tool sleeps, so it needs a thread of its own. The result is
  // read only after the join, which is what makes sharing it without a lock correct.
  std::thread parse([&] { parsed = postForm(p, "/api/v1/client/parse/video", {{"url", "https://example.com/v"}}, token); });
  pid_t ytdlp = 0;
  // Waits at most about 6 seconds, 300 rounds of 20 ms. A file that is absent or still empty
  // leaves the id at 0, and the loop tries again. Stopping earlier could end the service before
  // the parse had started its tool.
  for (int i = 0; i < 300 && ytdlp == 0; ++i) {
    std::ifstream(pidFile) >> ytdlp;
    if (ytdlp == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(ytdlp, 0) << "yt-dlp never started: " << service.text();

  // Well inside the parse's own time limit, which a stop used to wait out.
  EXPECT_TRUE(service.stopsWithin(std::chrono::seconds(10))) << service.text();
  parse.join();
  // Signal 0 delivers nothing and only asks whether the process exists. An ended process that
  // nobody has reaped still counts as existing, so success here means it is gone entirely.
  EXPECT_NE(::kill(ytdlp, 0), 0) << "yt-dlp outlived the service";
  ASSERT_TRUE(parsed);
  EXPECT_NE(parsed->state(), 0) << parsed->body;  // a refusal, or the connection closed
}

TEST(Embedded, TheProgramRunsTheServiceAndPointsThePageAtIt) {
  RunningProgram program(std::map<std::string, std::string>{{"KELVO_SERVICE_PORT", "0"}});
  auto client = program.client(false);
  const auto script = client->Get("/app-settings.js");
  ASSERT_TRUE(script);
  const std::string text = script->body;
  // The settings arrive as a script, so the object is cut out from the first "{" to the last "}".
  // The + 1 keeps the closing brace: in `x = {"a":1};` they stand at 4 and 10, giving 7
  // characters.
  const auto json = nlohmann::json::parse(text.substr(text.find('{'), text.rfind('}') - text.find('{') + 1));
  const std::string api = json["apiBase"];
  ASSERT_TRUE(api.starts_with("http://127.0.0.1:")) << text;
  const int port = std::stoi(api.substr(17));
  EXPECT_EQ(json["notifyHosts"], nlohmann::json({api, "http://localhost:" + std::to_string(port)}));
  EXPECT_EQ(json["subtitleBase"], api);
  EXPECT_EQ(json["imageProxyBase"], api);
  EXPECT_EQ(json["mediaHost"], api);

  // Its data lives under the user's data folder, not the working directory.
  EXPECT_TRUE(std::filesystem::exists(program.dir() / ".local/share/kelvo/service.db"));
  EXPECT_FALSE(std::filesystem::exists(program.dir() / "service.db"));

  const std::string pageOrigin = "http://localhost:" + std::to_string(program.port());
  // Page and service differ in port, which makes them different origins to a browser. The page can
  // read the reply only if the service names the page's origin in its answer, as checked below.
  const httplib::Headers fromPage{{"Origin", pageOrigin}, {"Host", "localhost:" + std::to_string(port)}};
  const Reply first = postForm(port, "/api/v1/client/customer/login", {{"name", "me@example.com"}, {"password", "abc123"}}, "",
                             fromPage);
  // Nobody signed up first: the embedded service accepts a new name at sign-in, where the
  // standalone one answers with state 1.
  ASSERT_EQ(first.state(), 0) << first.body;
  EXPECT_EQ(first.header("Access-Control-Allow-Origin"), pageOrigin);
  // The same name and password were accepted a moment ago, so they cannot be the reason for the
  // 403; this request comes with an origin that is not the page's.
  const Reply foreign = postForm(port, "/api/v1/client/customer/login", {{"name", "me@example.com"}, {"password", "abc123"}},
                               "", {{"Origin", "http://127.0.0.1:1"}});
  EXPECT_EQ(foreign.status, 403);
}

}  // namespace
}  // namespace kelvo::testing
