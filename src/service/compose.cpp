// Builds the service once: each room is made in the order the others need it
// and handed what it uses when it is made, then each room's routes are added
// and the socket starts answering. Nothing is filled in afterwards.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <stop_token>

#include "log/log.h"
#include "service/accounts/account_routes.h"
#include "service/accounts/accounts.h"
#include "service/accounts/code_delivery.h"
#include "service/accounts/oauth.h"
#include "service/accounts/password_gate.h"
#include "service/accounts/token_check.h"
#include "service/fetch/destination_policy.h"
#include "service/fetch/fetch_routes.h"
#include "service/frames/frame_bus.h"
#include "service/history/history.h"
#include "service/history/history_routes.h"
#include "service/http/access.h"
#include "service/http/router.h"
#include "service/http/server.h"
#include "service/limits/at_once.h"
#include "service/limits/attempt_counter.h"
#include "service/limits/rate_limiter.h"
#include "service/merge/finished_files.h"
#include "service/merge/merge_routes.h"
#include "service/merge/merges.h"
#include "service/notify/hub.h"
#include "service/parse/link_key.h"
#include "service/parse/link_signer.h"
#include "service/parse/parse_routes.h"
#include "service/proxy/forward_proxy.h"
#include "service/service.h"
#include "service/store/open_store.h"

namespace kelvo::service {
namespace {

ServiceOptions checked(ServiceOptions options) {
  if (options.database.empty()) throw std::runtime_error("no database given");
  if (!options.clock) options.clock = systemNow;
  return options;
}

std::shared_ptr<http::AccessRules> accessRules(const ServiceOptions& options) {
  auto access = std::make_shared<http::AccessRules>();
  access->allowOrigins(options.pageOrigins);
  try {
    access->trustProxies(http::TrustedProxies(options.trustedProxies));
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(std::string("trusted proxies: ") + error.what());
  }
  return access;
}

http::ServerLimits serverLimits(const ServiceOptions& options) {
  // The password pool is the gate's size: as many threads as hashes run at
  // once, and as many queued as may wait for one.
  http::ServerLimits limits = options.limits;
  limits.passwordThreads = std::max(1, options.passwordWork.atOnce);
  limits.passwordQueueLimit = static_cast<std::size_t>(std::max(0, options.passwordWork.waiting));
  return limits;
}

// Binds the server, so the port is known to every room made after it; answers
// the origin clients reach the service under.
std::string bound(http::Server& server, const ServiceOptions& options, http::AccessRules& access) {
  std::string error = server.bind(options.listenAddress, options.port);
  if (!error.empty() && options.fallBackToFreePort && options.port != 0) {
    log::error("service: " + error + "; taking a free port");
    error = server.bind(options.listenAddress, 0);
  }
  if (!error.empty()) throw std::runtime_error(error);
  if (options.embedded) access.requireLoopbackHost(server.port());
  if (!options.publicBase.empty()) {
    std::string base = options.publicBase;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  }
  return "http://" + options.listenAddress + ":" + std::to_string(server.port());
}

notify::HubOptions hubOptions(const ServiceOptions& options) {
  notify::HubOptions hub;
  hub.tokenRecheck = options.notifyTokenRecheck;
  hub.anonymousGrace = options.notifyAnonymousGrace;
  return hub;
}

accounts::AccountRules accountRules(const ServiceOptions& options, frames::FrameBus& frames) {
  accounts::AccountRules rules;
  rules.createOnSignIn = options.embedded && options.createAccountOnSignIn;
  rules.codeInAnswer = options.embedded;
  rules.inChina = options.inChina;
  rules.attempts = options.attempts;
  // Revoked tokens close the customer's notification connections on every
  // instance: the notice travels the frames' way.
  rules.tokensRevoked = [&frames, also = options.tokensRevoked](CustomerId customer) {
    frames.publish(customer, frames::kTokensRevoked);
    if (also) also(customer);
  };
  return rules;
}

// One person's own machine may show media it serves itself; a public service
// must never fetch from its own network.
fetch::DestinationRules destinations(const ServiceOptions& options) {
  return {options.loopbackDestinations.value_or(options.embedded), options.refusedDestinations};
}

std::filesystem::path filesFolder(const ServiceOptions& options) {
  if (!options.filesDirectory.empty()) return options.filesDirectory;
  if (!options.dataDirectory.empty()) return std::filesystem::path(options.dataDirectory) / "files";
  return std::filesystem::temp_directory_path() / ("kelvo-service-files-" + std::to_string(::getuid()));
}

merge::MergeSettings mergeSettings(const ServiceOptions& options, const std::string& publicBase,
                                   proxy::ForwardProxy& proxy) {
  merge::MergeSettings settings;
  settings.filesBase = publicBase + "/files";
  settings.workers = options.mergeWorkers;
  settings.lease = options.mergeLease;
  settings.leaseRenewal = options.mergeLeaseRenewal;
  settings.pollInterval = options.mergePollInterval;
  settings.timeLimit = options.mergeTimeLimit;
  settings.outputLimit = options.mergeOutputLimit;
  settings.perCustomer = static_cast<std::size_t>(std::max(0, options.mergesPerCustomer));
  settings.openRoute = [&proxy] { return proxy.openRoute(); };
  return settings;
}

merge::MergeCallbacks mergeCallbacks(frames::FrameBus& frames, history::History& history) {
  merge::MergeCallbacks callbacks;
  callbacks.publish = [&frames](CustomerId customer, const std::string& frame) { frames.publish(customer, frame); };
  // The merge's job id is the uid of the History record its parse made; a
  // merge without such a record changes nothing.
  callbacks.jobState = [&history](CustomerId customer, const std::string& jobId, const std::string& quality,
                                  merge::MergeState state, const std::string&) {
    const bool underWay = state == merge::MergeState::queued || state == merge::MergeState::running;
    const int records = history.mergeMoved(customer, jobId, underWay);
    log::debug("merge " + std::to_string(customer) + " " + jobId + " " + quality + ": " + merge::stateName(state) +
               " (" + std::to_string(records) + " record(s))");
  };
  return callbacks;
}

}  // namespace

// The members are the rooms, in the order they are made; they go in the
// reverse order, after the server has stopped answering.
struct Service::Rooms {
  Rooms(ServiceOptions given, StandIns standIns);
  ~Rooms() { stopAnswering(); }

  // The notification sockets are closed while the server's threads still run
  // them. The parses under way end first: the server's stop waits for them.
  void stopAnswering() {
    stopping.request_stop();
    notify.stopWithin(std::chrono::seconds(1));
    server.stop();
  }

  const ServiceOptions options;
  std::stop_source stopping;
  std::shared_ptr<http::AccessRules> access;
  std::unique_ptr<store::Store> store;
  http::Server server;
  const std::string publicBase;
  accounts::TokenCheck tokens;
  notify::Hub notify;  // on the server's threads
  std::unique_ptr<frames::FrameBus> frames;  // to the customers' connections, on every instance
  std::unique_ptr<accounts::CodeDelivery> delivery;
  accounts::PasswordGate passwords;
  limits::AttemptCounter attempts;
  accounts::Accounts accounts;
  accounts::OAuthSignIn google;
  accounts::OAuthSignIn wechat;
  history::History history;
  limits::RateLimiter limiter;
  limits::AtOnce parsesAtOnce;
  parse::LinkSigner signer;
  proxy::ForwardProxy proxy;  // the tools' only way out
  merge::FinishedFiles files;
  merge::Merges merges;
  http::Router router;
};

Service::Rooms::Rooms(ServiceOptions given, StandIns standIns)
    : options(checked(std::move(given))),
      access(accessRules(options)),
      store(store::openStore(options.database)),
      server(access, serverLimits(options)),
      publicBase(bound(server, options, *access)),
      tokens(*store, options.clock),
      notify(server.ioExecutor(), server.quickExecutor(),
             [this](const std::string& token) { return tokens.customerOf(token); }, hubOptions(options)),
      frames(frames::makeFrameBus(options.database,
                                  [&hub = notify](CustomerId customer, const std::string& frame) {
                                    if (frame == frames::kTokensRevoked) {
                                      hub.recheck(customer);
                                    } else {
                                      hub.publish(customer, frame);
                                    }
                                  })),
      delivery(accounts::makeCodeDelivery(options.delivery)),
      passwords(options.passwordWork),
      attempts(*store, options.clock),
      accounts(*store, *delivery, passwords, attempts, accountRules(options, *frames), options.clock),
      google(accounts, *store, "google", options.google, publicBase + api("/client/customer/google/login/iframe")),
      wechat(accounts, *store, "wechat", options.wechat, publicBase + api("/client/customer/login/weixin/iframe")),
      history(*store, options.clock, options.recordsPerCustomer),
      limiter(*store, limits::PerMinute{options.parseLimit, options.mergeLimit}, options.clock),
      parsesAtOnce(static_cast<std::size_t>(std::max(0, options.parsesPerCustomer))),
      signer(parse::keptLinkKey(*store, options.dataDirectory)),
      proxy(proxy::ProxySettings{[rules = destinations(options)](const sockaddr& address, socklen_t length) {
        return fetch::destinationAllowed(address, length, rules);
      }}),
      files(merge::FinishedFilesSettings{filesFolder(options)}),
      merges(options.ffmpegPath, mergeSettings(options, publicBase, proxy), signer, files, *store,
             mergeCallbacks(*frames, history)) {
  accounts::addAccountRoutes(router, {accounts, tokens, google, wechat, attempts, options.attempts, *access});
  parse::ParseFunction parse = standIns.parse;
  if (!parse) {
    parse = parse::linkParser({options.ytdlpPath, options.ffmpegPath, publicBase,
                               [this] { return proxy.openRoute(); }, options.clock, stopping.get_token()},
                              signer);
  }
  parse::addParseRoutes(router, {tokens, history, limiter, parsesAtOnce, std::move(parse)});
  history::addHistoryRoutes(router, history, tokens, limiter);
  merge::addMergeRoutes(router, {tokens, limiter, merges, files, options.clock});
  fetch::addFetchRoutes(router, destinations(options), options.ffmpegPath);

  server.serve({[this](const http::Request& request) { return router.handle(request); },
                [this](std::string_view method, std::string_view path) { return router.paceOf(method, path); },
                [&hub = notify](boost::beast::tcp_stream stream, http::RawRequest request,
                                std::shared_ptr<void> place) {
                  hub.accept(std::move(stream), std::move(request), std::move(place));
                }});
  // Jobs queued on other instances are taken from the start, before any merge
  // is asked of this one; without FFmpeg yet, the first merge asked starts them.
  merges.started();
}

Service::Service(ServiceOptions options, StandIns standIns)
    : rooms_(std::make_unique<Rooms>(std::move(options), std::move(standIns))) {}

Service::~Service() = default;

void Service::stop() { rooms_->stopAnswering(); }

int Service::port() const { return rooms_->server.port(); }

std::string Service::publicBase() const { return rooms_->publicBase; }

void Service::allowPageOrigins(std::vector<std::string> origins) { rooms_->access->allowOrigins(std::move(origins)); }

}  // namespace kelvo::service
