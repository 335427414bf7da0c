// kelvo-service: the service on its own, for many users.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>

#include "log/log.h"
#include "service/own_ytdlp.h"
#include "service/service.h"
#include "service/store/database_address.h"

namespace {

using kelvo::service::ServiceOptions;

// "ADDR:PORT" or "[v6]:PORT"; false when it is neither.
bool splitListen(const std::string& text, std::string& address, int& port) {
  // The last colon is the split point, so an IPv6 address keeps its own: "[::1]:8080" splits at
  // index 5 into "[::1]" and "8080". A text without a colon, or with nothing after the last one,
  // is refused here.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size()) return false;
  address = text.substr(0, colon);
  // The brackets only keep an IPv6 address apart from the port; later readers such as
  // unspecifiedAddress take the bare form, so "[::1]" becomes "::1". "[]" becomes empty and is
  // refused by the check on the result below.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  try {
    // std::stoi stops quietly at the first character that is no digit, so the count of characters
    // it used is compared with the length of the port text: "80x" uses 2 of 3 and is refused.
    size_t used = 0;
    port = std::stoi(text.substr(colon + 1), &used);
    // Port 0 passes; 65536 and negative numbers do not. Both out parameters are already written by
    // now, so a caller may use them only when the result is true.
    return used == text.size() - colon - 1 && port >= 0 && port < 65536 && !address.empty();
  } catch (const std::exception&) {
    // std::stoi throws when the text has no number at its start or one too big for an int; both
    // count as a malformed address.
    return false;
  }
}

// The first file called `name` on PATH, else `name` itself.
std::string fromPath(const std::string& name) {
  // std::getenv gives null when PATH is unset, and a std::string must not be built from null; an
  // empty list then falls through to the bare name.
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "";
  size_t start = 0;
  // With "/usr/bin:/bin" the first round takes 0 to 8 and the second 9 to 13; start is then 14,
  // past the size of 13, and the loop ends. The last entry has no colon after it, so the end of
  // the list stands in for one.
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string candidate = list.substr(start, end - start) + "/" + name;
    // An empty entry, as in "/bin::/usr/bin", is skipped: joined with the name it would point into
    // the root folder. The order of the entries decides which of several programs is taken.
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

// The folder of a SQLite database file; "" for another database.
std::string sqliteFolder(const std::string& database) {
  kelvo::service::store::DatabaseAddress address;
  try {
    address = kelvo::service::store::readDatabaseAddress(database);
  } catch (const std::runtime_error&) {
    return {};  // the service refuses the address itself, with the reason
  }
  // The empty result is what main reads as "no folder can be derived", which makes --data-dir
  // necessary.
  if (address.engine != kelvo::service::store::DatabaseAddress::Engine::sqlite) return {};
  // With an error code std::filesystem::absolute does not throw; on failure it returns an empty
  // path, and the folder comes out empty as well.
  std::error_code ignored;
  // A relative target is resolved against the working directory at start: "service.db" started in
  // /srv/kelvo gives "/srv/kelvo". Without this step its parent path would be empty and look like
  // a missing folder.
  const std::filesystem::path absolute = std::filesystem::absolute(address.target, ignored);
  return absolute.parent_path().string();
}

bool unspecifiedAddress(const std::string& address) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  return !ec && ip.is_unspecified();
}

// Takes every descriptor the system allows this process, and keeps the
// connection bound under that number: the store, the finished files, the
// tools' pipes and the proxy always find one, and the bound, not the system,
// is what a crowd of connections meets.
void boundConnectionsByDescriptors(kelvo::service::http::ServerLimits& limits) {
  // When the limit cannot be read, the connection bound stays as the options gave it.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  if (files.rlim_cur < files.rlim_max) {
    // A process may raise its soft limit up to the hard one without privileges. The limit is read
    // again after setting it because setting can fail, and the sums below must rest on the limit
    // really in force.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  // RLIM_INFINITY is a marker, not a count, so nothing is derived from it and a bound of 0 stays
  // 0.
  if (files.rlim_cur == RLIM_INFINITY) return;
  constexpr rlim_t kSpare = 256;
  // Above 512 descriptors 256 are held back; otherwise half are. 1024 gives 768 connections, 400
  // gives 200, and at 512 both ways give 256. The case split also keeps the unsigned subtraction
  // from wrapping round when fewer than 256 are allowed.
  const auto usable = static_cast<std::size_t>(files.rlim_cur > 2 * kSpare ? files.rlim_cur - kSpare : files.rlim_cur / 2);
  // 0 stands for no limit, so it has to be tested apart: as a number it would pass for the
  // smallest bound. A bound at or below the usable number is kept as it is.
  if (limits.maxConnections == 0 || limits.maxConnections > usable) {
    kelvo::log::console("kelvo-service: at most " + std::to_string(usable) + " connections (" +
                        std::to_string(files.rlim_cur) + " descriptors allowed)");
    limits.maxConnections = usable;
  }
}

}  // namespace

// Reads the options, checks and converts them, then runs the service until a signal ends it. The
// result is 2 when a check made here refuses the options, 1 when an exception ends the run, and 0
// after a requested stop; CLI11 picks the code when parsing itself ends the program.
int main(int argc, char** argv) {
  CLI::App cli{"kelvo-service: accounts, link parsing, history and merges for kelvo's page"};
  // Options are bound straight to these fields, so whatever ServiceOptions starts with is the
  // default of each option left out.
  ServiceOptions options;
  std::string listen = "127.0.0.1:8080";
  std::vector<std::string> origins;
  std::string ffmpeg;
  std::string ytdlp;
  cli.add_option("--listen", listen, "address and port to serve on, ADDR:PORT")->capture_default_str();
  cli.add_option("--database", options.database, "database: sqlite:///path/service.db (or a file path), or postgresql://user@host:port/name")->required();
  cli.add_option("--public-base", options.publicBase,
                 "origin under which clients reach the service (merge links, sign-in returns); default http://ADDR:PORT");
  cli.add_option("--allow-origin", origins,
                 "an origin whose pages may call the service (repeatable); the program's loopback page origins are always allowed");
  cli.add_option("--data-dir", options.dataDirectory,
                 "folder for the service's files (merged media, its own yt-dlp); default with SQLite: the database's "
                 "folder; needed with PostgreSQL");
  cli.add_option("--files-dir", options.filesDirectory,
                 "folder of finished merges, shared by every instance (default: DATA-DIR/files)");
  // The command line takes plain integers, so the durations are unpacked into locals that start at
  // the defaults and are packed again after parsing. Until then the fields in options still hold
  // the old values.
  std::int64_t leaseMs = options.mergeLease.count();
  std::int64_t renewMs = options.mergeLeaseRenewal.count();
  std::int64_t pollMs = options.mergePollInterval.count();
  cli.add_option("--merge-workers", options.mergeWorkers, "merges run at once on this instance (0: one per core)")
      ->capture_default_str();
  cli.add_option("--merge-lease-ms", leaseMs,
                 "milliseconds a merge stays this instance's without a renewal; after that another instance takes it over")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--merge-renew-ms", renewMs, "milliseconds between renewals of a running merge's lease")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--merge-poll-ms", pollMs, "milliseconds between looks for merges queued on other instances")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--ffmpeg", ffmpeg, "the ffmpeg program (default: from PATH)");
  cli.add_option("--ytdlp", ytdlp, "the yt-dlp program (default: from PATH)");
  std::string ytdlpReleases = "https://github.com/yt-dlp/yt-dlp/releases/latest/download";
  cli.add_option("--ytdlp-releases", ytdlpReleases,
                 "folder of yt-dlp's newest release files (yt-dlp, SHA2-256SUMS); with --data-dir the service keeps "
                 "its own copy of yt-dlp in DATA-DIR/tools, checked daily and replaced only by a verified newer "
                 "release; \"\" turns this off")
      ->capture_default_str();
  // Both limits are set before their options are registered, because capture_default_str records
  // the value of that moment for the help text.
  options.parseLimit = 60;
  options.mergeLimit = 30;
  cli.add_option("--parse-limit", options.parseLimit, "link parses one customer may ask for per minute, on all instances together; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--merge-limit", options.mergeLimit, "merges one customer may ask for per minute, on all instances together; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--trusted-proxy", options.trustedProxies,
                 "a reverse proxy (address or network, such as 127.0.0.1 or 10.0.0.0/8; repeatable) whose "
                 "X-Forwarded-For names the client for the limits per address; without one, the connection's "
                 "address is the client's");
  // This must be a reference: the options below write through it, and a copy would leave
  // options.attempts untouched.
  auto& attempts = options.attempts;
  cli.add_option("--code-failure-limit", attempts.codeFailuresPerAddress,
                 "wrong codes for one mobile number or mailbox in a day, across resends; then codes for it are "
                 "neither sent nor checked until the day has passed; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--codes-per-address", attempts.codesPerAddress,
                 "codes sent to one mobile number or mailbox in a day; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--codes-per-client", attempts.codesPerClient,
                 "codes asked for by one client address in an hour; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--sign-in-failure-limit", attempts.signInFailuresPerName,
                 "wrong passwords for one account name in 15 minutes; then its sign-ins are refused until they age "
                 "out; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--sign-in-failures-per-client", attempts.signInFailuresPerClient,
                 "wrong passwords from one client address in an hour; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--sign-in-starts-per-client", attempts.signInStartsPerClient,
                 "WeChat and Google sign-ins started by one client address in an hour; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--password-hashes", options.passwordWork.atOnce,
                 "password hashes (64 MiB each) computed at once; further sign-ins wait for one (up to "
                 "--password-hash-queue of them) or are told the service is busy")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--password-hash-queue", options.passwordWork.waiting,
                 "sign-ins, sign-ups and resets that may wait for a password hash at once")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--records-per-customer", options.recordsPerCustomer,
                 "History records kept per customer; past it the oldest finished ones go; 0: no cap")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_flag("--smtp-allow-plain", options.delivery.smtpPlainAllowed,
               "send codes through an smtp:// server that does not offer STARTTLS (codes and the SMTP password then "
               "cross the network in plain text)");
  // Minutes, a fraction allowed ("0.5"), kept to the second.
  double mergeMinutes = static_cast<double>(options.mergeTimeLimit.count()) / 60;
  // The limit is held in bytes and asked for in MiB; a shift by 20 bits divides by 1048576, so
  // 2147483648 bytes show as 2048. The shift back follows after parsing.
  std::uint64_t mergeMiB = options.mergeOutputLimit >> 20;
  cli.add_option("--merge-time-limit-minutes", mergeMinutes,
                 "a merge running longer (a live or endless stream) is stopped and its customer told why")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--merge-size-limit-mib", mergeMiB, "a merge whose file grows past this many MiB is stopped")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--merges-per-customer", options.mergesPerCustomer,
                 "merges one customer may have queued or running at once, on all instances together; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--parses-per-customer", options.parsesPerCustomer,
                 "link parses one customer may have running at once on this instance; 0: no limit")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--max-connections", options.limits.maxConnections,
                 "open connections (notification sockets included) this instance keeps; more are closed at once; 0: no limit")
      ->capture_default_str();
  cli.add_option("--max-connections-per-address", options.limits.maxConnectionsPerAddress,
                 "open connections one client address may hold; 0: no limit")
      ->capture_default_str();
  cli.add_option("--queue-limit", options.limits.queueLimit,
                 "requests that may wait for a thread of each pool; past it the answer is 503 at once; 0: no limit")
      ->capture_default_str();
  cli.add_option("--waiting-threads", options.limits.waitingThreads,
                 "threads for parses, sign-in with providers and code delivery")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  cli.add_option("--fetch-threads", options.limits.fetchThreads, "threads for covers and subtitles")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // Another duration handled as a plain number while parsing, like the merge times above.
  std::int64_t anonymousSeconds = options.notifyAnonymousGrace.count();
  cli.add_option("--notify-grace-seconds", anonymousSeconds,
                 "a notification connection without a valid sign-in is told to go after this long")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  std::vector<std::string> refused;
  cli.add_option("--refuse-destination", refused,
                 "an address yt-dlp and FFmpeg (through the service's own proxy) and the fetches of covers and "
                 "subtitles may not connect to, on top of private and loopback ones (repeatable)");
  bool loopbackDestinations = false;
  cli.add_flag("--allow-loopback-destinations", loopbackDestinations,
               "let yt-dlp, FFmpeg and the fetches of covers and subtitles connect to this machine's loopback "
               "addresses (for trying the service with local files; never on a public host)");
  cli.add_flag("--in-china", options.inChina, "answer in/china with true (the page then offers WeChat sign-in)");
  cli.add_option("--smtp-url", options.delivery.smtpUrl, "SMTP server for e-mail codes, smtp://host:port or smtps://...");
  cli.add_option("--smtp-from", options.delivery.smtpFrom, "sender address of e-mail codes");
  cli.add_option("--smtp-user", options.delivery.smtpUser, "SMTP user name");
  cli.add_option("--smtp-password", options.delivery.smtpPassword, "SMTP password");
  cli.add_option("--sms-webhook", options.delivery.smsWebhook,
                 "URL that takes a JSON POST {mobile, code, text} to send a text message");
  cli.add_option("--google-client-id", options.google.clientId, "Google OAuth client id");
  cli.add_option("--google-client-secret", options.google.clientSecret, "Google OAuth client secret");
  // The provider addresses are filled in ahead of their options, so they serve as defaults, appear
  // in the help and can still be replaced one by one.
  options.google.authorizeUrl = "https://accounts.google.com/o/oauth2/v2/auth";
  options.google.tokenUrl = "https://oauth2.googleapis.com/token";
  options.google.profileUrl = "https://openidconnect.googleapis.com/v1/userinfo";
  cli.add_option("--google-authorize-url", options.google.authorizeUrl, "Google authorisation address")->capture_default_str();
  cli.add_option("--google-token-url", options.google.tokenUrl, "Google token address")->capture_default_str();
  cli.add_option("--google-profile-url", options.google.profileUrl, "Google profile address")->capture_default_str();
  cli.add_option("--wechat-app-id", options.wechat.clientId, "WeChat application id");
  cli.add_option("--wechat-secret", options.wechat.clientSecret, "WeChat application secret");
  options.wechat.authorizeUrl = "https://open.weixin.qq.com/connect/qrconnect";
  options.wechat.tokenUrl = "https://api.weixin.qq.com/sns/oauth2/access_token";
  options.wechat.profileUrl = "https://api.weixin.qq.com/sns/userinfo";
  cli.add_option("--wechat-authorize-url", options.wechat.authorizeUrl, "WeChat authorisation address")->capture_default_str();
  cli.add_option("--wechat-token-url", options.wechat.tokenUrl, "WeChat token address")->capture_default_str();
  cli.add_option("--wechat-profile-url", options.wechat.profileUrl, "WeChat profile address")->capture_default_str();
  // The macro returns from main when parsing fails, and also after --help. Code that reads the
  // bound variables has to stand below it, as they hold only defaults before.
  CLI11_PARSE(cli, argc, argv);

  if (!splitListen(listen, options.listenAddress, options.port)) {
    std::cerr << "Error: --listen takes ADDR:PORT, such as 0.0.0.0:8080\n";
    return 2;
  }
  if (unspecifiedAddress(options.listenAddress) && options.publicBase.empty()) {
    std::cerr << "Error: listening on " << options.listenAddress
              << " needs --public-base (the origin clients reach the service under, such as https://svc.example.com): "
                 "merge links and sign-in returns are made with it, and "
              << options.listenAddress << " is no address a client can reach\n";
    return 2;
  }
  // Its own yt-dlp only where the operator named the folder, as before.
  const std::string toolsFolder = options.dataDirectory.empty() ? "" : options.dataDirectory + "/tools";
  // toolsFolder has to be settled before this block fills dataDirectory in. With only a SQLite
  // database given, dataDirectory becomes the database's folder while toolsFolder stays empty; in
  // the other order the two cases could not be told apart.
  if (options.dataDirectory.empty()) {
    options.dataDirectory = sqliteFolder(options.database);
    if (options.dataDirectory.empty()) {
      std::cerr << "Error: --data-dir is needed with a PostgreSQL database: the folder where this instance keeps "
                   "merged files and its own yt-dlp\n";
      return 2;
    }
  }
  // Equal times are refused too: with both at 30000 the renewal would fall due at the very moment
  // the lease ends.
  if (renewMs >= leaseMs) {
    std::cerr << "Error: --merge-renew-ms must be shorter than --merge-lease-ms, or leases run out while renewed\n";
    return 2;
  }
  options.mergeLease = std::chrono::milliseconds(leaseMs);
  options.mergeLeaseRenewal = std::chrono::milliseconds(renewMs);
  options.mergePollInterval = std::chrono::milliseconds(pollMs);
  // This has to run after parsing, which sets the bound it may lower, and before the service is
  // built from these options.
  boundConnectionsByDescriptors(options.limits);
  // Rounded to whole seconds and never below one: 0.5 minutes gives 30 seconds, while 0.001 gives
  // 0.06, rounds to 0 and is raised to 1. A small positive value thus cannot turn into a limit of
  // zero.
  options.mergeTimeLimit = std::chrono::seconds(std::max<long long>(1, std::llround(mergeMinutes * 60)));
  options.mergeOutputLimit = mergeMiB << 20;
  options.notifyAnonymousGrace = std::chrono::seconds(anonymousSeconds);
  options.refusedDestinations = refused;
  // Only a given flag is copied, so leaving it out keeps the default that ServiceOptions has.
  if (loopbackDestinations) options.loopbackDestinations = true;
  for (const auto& origin : origins) options.pageOrigins.push_back(origin);
  // A path given by option is taken as it is, without a look at PATH. PATH is searched once, here,
  // so later changes to it have no effect on the path chosen.
  ffmpeg = ffmpeg.empty() ? fromPath("ffmpeg") : ffmpeg;
  ytdlp = ytdlp.empty() ? fromPath("yt-dlp") : ytdlp;
  // The path is captured by value, so the callback does not depend on this local variable and
  // gives the same answer each time.
  options.ffmpegPath = [ffmpeg] { return ffmpeg; };

  // sigwait needs its signals blocked in every thread; in a thread without the mask SIGTERM would
  // end the process at once and the service's destructor would not run. The mask therefore comes
  // before anything that may start a thread. A signal that arrives during start-up stays pending
  // until sigwait takes it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread started below inherits the mask

  // The callback shares ownership, so the object lives as long as any copy of the callback, and
  // all copies ask the same one. Unlike FFmpeg's path, this one is asked for at each call and may
  // change while the service runs.
  const auto ownYtdlp = std::make_shared<kelvo::service::OwnYtdlp>(
      toolsFolder, ytdlp, ytdlpReleases);
  options.ytdlpPath = [ownYtdlp] { return ownYtdlp->path(); };

  try {
    // Building the object already starts the serving, and its destructor does the orderly stop. It
    // lives inside the try block so that a failed start reaches the handler below.
    const kelvo::service::Service running(options);
    kelvo::log::console("kelvo-service listening on " + running.publicBase());
    // One missing channel is enough for the notice, and the text names just what is missing: "No
    // --smtp-url or --sms-webhook given" when both are, "No --sms-webhook given" when only that
    // one is.
    if (options.delivery.smtpUrl.empty() || options.delivery.smsWebhook.empty()) {
      kelvo::log::console(std::string("No ") + (options.delivery.smtpUrl.empty() ? "--smtp-url" : "") +
                          (options.delivery.smtpUrl.empty() && options.delivery.smsWebhook.empty() ? " or " : "") +
                          (options.delivery.smsWebhook.empty() ? "--sms-webhook" : "") +
                          " given: verification codes are printed here, one line each");
    }
    int signal = 0;
    // The main thread has nothing else to do and sleeps here until SIGINT or SIGTERM comes; both
    // lead to the same stop, so the number is not looked at.
    sigwait(&stopSignals, &signal);
    // Printed before the stop itself: the service is destroyed when the block ends just after this
    // line, and the process returns 0 only once that is done.
    kelvo::log::console("kelvo-service stopping");
  } catch (const std::exception& error) {
    std::cerr << "Error: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
