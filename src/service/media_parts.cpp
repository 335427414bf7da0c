#include "service/media_parts.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <variant>

#include "log/log.h"
#include "service/fetch/address_parameter.h"
#include "service/fetch/destination_policy.h"
#include "service/merge/file_answer.h"
#include "service/parse/parse_operation.h"
#include "service/texts.h"
#include "util/base64.h"
#include "util/posix_io.h"

namespace kelvo::service {
namespace {

using http::Request;
using http::Response;

// The merge links a service hands out must stay good across its restarts (a
// History record is downloaded again later) and on every instance, so the key
// is kept in the store; the first instance to start writes it. A key an
// earlier version kept in "<data>/link-key" becomes that key, so the links in
// its History records still verify.
std::string linkKey(store::SecretStore& store, const std::string& dataDirectory) {
  std::string candidate;
  if (!dataDirectory.empty()) {
    std::ifstream existing(std::filesystem::path(dataDirectory) / "link-key", std::ios::binary);
    candidate.assign(std::istreambuf_iterator<char>(existing), std::istreambuf_iterator<char>());
  }
  const bool fromFile = candidate.size() >= 32;
  if (!fromFile) candidate = parse::LinkSigner::randomKey();
  const auto kept = util::base64Decode(store.keepSecret("merge-link-key", util::base64Encode(candidate)));
  if (!kept || kept->size() < 32) throw std::runtime_error("the merge link key kept in the database is damaged");
  if (fromFile && *kept != candidate) {
    log::write(log::Level::warning, "service: the database holds another merge link key than " + dataDirectory +
                                        "/link-key; links signed with the file's key no longer verify");
  }
  return *kept;
}

std::filesystem::path filesFolder(const ServiceOptions& options) {
  if (!options.filesDirectory.empty()) return options.filesDirectory;
  if (!options.dataDirectory.empty()) return std::filesystem::path(options.dataDirectory) / "files";
  return std::filesystem::temp_directory_path() / ("kelvo-service-files-" + std::to_string(::getuid()));
}

// The History record's status for each state of its merge: the page lists
// status 2 (done) and leaves the others out.
int recordStatus(merge::MergeState state) {
  switch (state) {
    case merge::MergeState::queued:
    case merge::MergeState::running: return history::kStatusRunning;
    case merge::MergeState::succeeded:
    // The record holds a parse that still stands after one quality failed to
    // join: it goes back to the list, where the user can try again, instead
    // of vanishing with the failure.
    case merge::MergeState::failed: return history::kStatusDone;
  }
  return history::kStatusDone;
}

Response envelopeText(const std::string& text) { return Response::text(text); }

notify::HubOptions hubOptions(const ServiceOptions& options) {
  notify::HubOptions hub;
  hub.tokenRecheck = options.notifyTokenRecheck;
  hub.anonymousGrace = options.notifyAnonymousGrace;
  return hub;
}

}  // namespace

MediaParts::MediaParts(Service& service)
    : service_(service),
      signer_(linkKey(service.store(), service.options().dataDirectory)),
      files_(merge::FinishedFilesSettings{filesFolder(service.options())}),
      proxy_(std::make_unique<proxy::ForwardProxy>(proxy::ProxySettings{
          [rules = destinations()](const sockaddr& address, socklen_t length) {
            return fetch::destinationAllowed(address, length, rules);
          }})),
      hubWork_(boost::asio::make_work_guard(hubContext_)),
      hub_(std::make_unique<notify::Hub>(hubContext_, service.tokenResolver(), hubOptions(service.options()))),
      frames_(frames::makeFrameBus(service.options().database,
                                   [this](CustomerId customer, const std::string& frame) {
                                     if (frame == frames::kTokensRevoked) {
                                       hub_->recheck(customer);
                                     } else {
                                       hub_->publish(customer, frame);
                                     }
                                   })),
      hubThread_([this] { hubContext_.run(); }) {
  service_.setParse([this](CustomerId customer, const std::string& url, const std::string& lang) {
    parse::ParseSettings settings;
    settings.ytdlpPath = service_.options().ytdlpPath();
    settings.publicBase = service_.publicBase();
    settings.openRoute = [this](std::string& error) { return proxy_->openRoute(error); };
    if (service_.options().ffmpegPath) settings.ffmpegPath = service_.options().ffmpegPath();
    const parse::LinkSigner scoped =
        signer_.scoped({customer, service_.options().clock() + parse::kMergeLinkSeconds});
    const parse::ParseOperation operation(std::move(settings), scoped);
    return operation.parse(url, lang);
  });
  OuterRoutes routes;
  routes.videoMerge = [this](const Request& q) { return merge(q); };
  routes.files = [this](const Request& q) { return file(q); };
  routes.subtitle = [this](const Request& q) { return fetched(q, true); };
  routes.cover = [this](const Request& q) { return fetched(q, false); };
  service_.setOuterRoutes(std::move(routes));
  service_.setUpgradeHandler(
      [this](boost::beast::tcp_stream stream, http::RawRequest request, std::shared_ptr<void> place) {
        hub_->accept(std::move(stream), std::move(request), std::move(place));
      });
}

MediaParts::~MediaParts() {
  {
    std::lock_guard lock(mergesMutex_);
    merges_.reset();  // fails what is still waiting or running, with one frame each
  }
  frames_.reset();  // sends those frames on before the connections close
  proxy_.reset();
  hub_->stop();
  hubWork_.reset();
  hubContext_.stop();
  if (hubThread_.joinable()) hubThread_.join();
}

void MediaParts::startMerges() { merges(); }

merge::MergeService* MediaParts::merges() {
  std::lock_guard lock(mergesMutex_);
  if (merges_) return merges_.get();
  const std::string ffmpeg = service_.options().ffmpegPath ? service_.options().ffmpegPath() : "";
  if (ffmpeg.empty()) return nullptr;  // the program is still writing its tools
  const ServiceOptions& options = service_.options();
  merge::MergeSettings settings;
  settings.ffmpegPath = ffmpeg;
  settings.filesBase = service_.publicBase() + "/files";
  settings.workers = options.mergeWorkers;
  settings.lease = options.mergeLease;
  settings.leaseRenewal = options.mergeLeaseRenewal;
  settings.pollInterval = options.mergePollInterval;
  settings.timeLimit = options.mergeTimeLimit;
  settings.outputLimit = options.mergeOutputLimit;
  settings.perCustomer = static_cast<std::size_t>(std::max(0, options.mergesPerCustomer));
  settings.openRoute = [this](std::string& error) { return proxy_->openRoute(error); };
  merge::MergeCallbacks callbacks;
  callbacks.publish = [this](CustomerId customer, const std::string& frame) { frames_->publish(customer, frame); };
  // The merge's job id is the uid of the History record its parse made; a
  // merge without such a record changes nothing.
  callbacks.jobState = [this](CustomerId customer, const std::string& jobId, const std::string& quality,
                              merge::MergeState state, const std::string&) {
    const int records = service_.store().setJobStatus(customer, jobId, recordStatus(state), service_.options().clock());
    log::debug("merge " + std::to_string(customer) + " " + jobId + " " + quality + ": " + merge::stateName(state) +
               " (" + std::to_string(records) + " record(s))");
  };
  merges_ = std::make_unique<merge::MergeService>(std::move(settings), signer_, files_, service_.store(),
                                                  std::move(callbacks));
  return merges_.get();
}

Response MediaParts::merge(const Request& request) {
  // The page shows any answer but "SUCCESS" as the reason, and a forced
  // re-sign-in envelope signs it out like every other operation.
  const auto customer = service_.customerOf(request);
  if (const auto* refusal = std::get_if<Envelope>(&customer)) return Response::json(*refusal);
  if (!service_.admit(std::get<CustomerId>(customer), limits::Kind::merge)) {
    return envelopeText(say(texts::tooManyMerges, request.lang()));
  }
  merge::MergeService* const service = merges();
  if (!service) return envelopeText(say(texts::stillGettingReady, request.lang()));
  merge::MergeRequest merge;
  merge.customer = std::get<CustomerId>(customer);
  merge.jobId = request.query.first("jobId").value_or("");
  merge.quality = request.query.first("quality").value_or("");
  merge.paramsBase64 = request.query.first("params").value_or("");
  return envelopeText(service->request(merge, service_.options().clock()));
}

Response MediaParts::file(const Request& request) const {
  const std::string_view name = std::string_view(request.path).substr(std::string_view("/files/").size());
  const std::optional<std::string_view> range =
      request.range.empty() ? std::nullopt : std::optional<std::string_view>(request.range);
  merge::FileAnswer answer = merge::answerFileRequest(files_, name, range);
  Response response{static_cast<unsigned>(answer.status), answer.contentType, "", {}, std::nullopt};
  response.headers.emplace_back("Accept-Ranges", "bytes");
  response.headers.emplace_back("Cache-Control", "private");
  if (!answer.contentRange.empty()) response.headers.emplace_back("Content-Range", answer.contentRange);
  if (answer.status == 200 || answer.status == 206) {
    response.file = http::FileBody{std::move(answer.fd), answer.offset, answer.length};
  } else {
    response.contentType = "text/plain; charset=utf-8";
  }
  return response;
}

fetch::FetchOptions MediaParts::fetchOptions() const {
  fetch::FetchOptions options;
  // One person's own machine may show media it serves itself; a public
  // service must never fetch from its own network.
  options.destinations = destinations();
  if (service_.options().ffmpegPath) {
    const std::string ffmpeg = service_.options().ffmpegPath();
    if (!ffmpeg.empty()) options.ffmpeg = ffmpeg;
  }
  return options;
}

fetch::DestinationRules MediaParts::destinations() const {
  const ServiceOptions& options = service_.options();
  return {options.loopbackDestinations.value_or(options.embedded), options.refusedDestinations};
}

Response MediaParts::fetched(const Request& request, bool subtitle) const {
  const auto url = fetch::decodeAddressParameter(request.query.first("url").value_or(""));
  if (!url) return Response::text("The address is not valid base64.", 400);
  const fetch::Fetcher fetcher(fetchOptions());
  fetch::FetchReply reply = subtitle ? fetcher.subtitle(*url) : fetcher.cover(*url);
  Response response{static_cast<unsigned>(reply.status), reply.contentType, std::move(reply.body), {}, std::nullopt};
  if (response.contentType.empty()) response.contentType = "text/plain; charset=utf-8";
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace kelvo::service
