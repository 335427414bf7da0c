#include "service/media_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <variant>

#include "log/log.h"
#include "service/fetch/address_parameter.h"
#include "service/merge/file_answer.h"
#include "service/parse/parse_operation.h"
#include "service/texts.h"
#include "util/posix_io.h"

namespace kelvo::service {
namespace {

using http::Request;
using http::Response;

// The merge links a service hands out must stay good across its restarts (a
// History record is downloaded again later), so the key is kept with its data.
// Without a data folder the links last as long as the process.
std::string linkKey(const std::string& dataDirectory) {
  if (dataDirectory.empty()) return parse::LinkSigner::randomKey();
  const std::filesystem::path path = std::filesystem::path(dataDirectory) / "link-key";
  {
    std::ifstream existing(path, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    if (key.size() >= 32) return key;
  }
  std::error_code ec;
  std::filesystem::create_directories(dataDirectory, ec);
  const std::string key = parse::LinkSigner::randomKey();
  const std::string partial = path.string() + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || !util::writeAll(fd, key) || ::close(fd) != 0 || std::rename(partial.c_str(), path.c_str()) != 0) {
    if (fd >= 0) ::unlink(partial.c_str());
    log::error("service: cannot keep the link key in " + path.string() + "; merge links end with this run");
  }
  return key;
}

std::filesystem::path filesFolder(const std::string& dataDirectory) {
  if (!dataDirectory.empty()) return std::filesystem::path(dataDirectory) / "files";
  return std::filesystem::temp_directory_path() / ("kelvo-service-files-" + std::to_string(::getuid()));
}

Response envelopeText(const std::string& text) { return Response::text(text); }

}  // namespace

MediaParts::MediaParts(Service& service)
    : service_(service),
      signer_(linkKey(service.options().dataDirectory)),
      files_(merge::FinishedFilesSettings{filesFolder(service.options().dataDirectory)}),
      hubWork_(boost::asio::make_work_guard(hubContext_)),
      hub_(std::make_unique<notify::Hub>(hubContext_, service.tokenResolver())),
      frames_(frames::makeFrameBus(service.options().database,
                                   [this](CustomerId customer, const std::string& frame) { hub_->publish(customer, frame); })),
      hubThread_([this] { hubContext_.run(); }) {
  service_.setParse([this](const std::string& url) {
    const parse::ParseOperation operation({service_.options().ytdlpPath(), service_.publicBase()}, signer_);
    return operation.parse(url);
  });
  OuterRoutes routes;
  routes.videoMerge = [this](const Request& q) { return merge(q); };
  routes.files = [this](const Request& q) { return file(q); };
  routes.subtitle = [this](const Request& q) { return fetched(q, true); };
  routes.cover = [this](const Request& q) { return fetched(q, false); };
  service_.setOuterRoutes(std::move(routes));
  service_.setUpgradeHandler([this](boost::beast::tcp_stream stream, http::RawRequest request) {
    hub_->accept(std::move(stream), std::move(request));
  });
}

MediaParts::~MediaParts() {
  {
    std::lock_guard lock(mergesMutex_);
    merges_.reset();  // fails what is still waiting or running, with one frame each
  }
  frames_.reset();  // sends those frames on before the connections close
  hub_->stop();
  hubWork_.reset();
  hubContext_.stop();
  if (hubThread_.joinable()) hubThread_.join();
}

merge::MergeService* MediaParts::merges() {
  std::lock_guard lock(mergesMutex_);
  if (merges_) return merges_.get();
  const std::string ffmpeg = service_.options().ffmpegPath ? service_.options().ffmpegPath() : "";
  if (ffmpeg.empty()) return nullptr;  // the program is still writing its tools
  merge::MergeSettings settings;
  settings.ffmpegPath = ffmpeg;
  settings.filesBase = service_.publicBase() + "/files";
  merge::MergeCallbacks callbacks;
  callbacks.publish = [this](CustomerId customer, const std::string& frame) { frames_->publish(customer, frame); };
  callbacks.jobState = [](CustomerId customer, const std::string& jobId, const std::string& quality,
                          merge::MergeState state, const std::string&) {
    log::debug("merge " + std::to_string(customer) + " " + jobId + " " + quality + ": " + merge::stateName(state));
  };
  merges_ = std::make_unique<merge::MergeService>(std::move(settings), signer_, files_, std::move(callbacks));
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
  if (!service) return envelopeText("The service is still getting ready. Please try again in a moment.");
  merge::MergeRequest merge;
  merge.customer = std::get<CustomerId>(customer);
  merge.jobId = request.query.first("jobId").value_or("");
  merge.quality = request.query.first("quality").value_or("");
  merge.paramsBase64 = request.query.first("params").value_or("");
  return envelopeText(service->request(merge));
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
  options.allowLoopback = service_.options().embedded;
  if (service_.options().ffmpegPath) {
    const std::string ffmpeg = service_.options().ffmpegPath();
    if (!ffmpeg.empty()) options.ffmpeg = ffmpeg;
  }
  return options;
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
