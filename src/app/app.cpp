/*
 * Answers the page's calls by handing each one to the module that does the work. A job takes one
 * path: its inputs are gathered into a request, runningJobs() supplies the control, and startJob
 * receives a reporter and a closure holding its own copy of that request. "success" from such a
 * call says that the job was handed over, not how it ended; the outcome travels through the
 * reporter's events. CancelJob and CloseWindow find jobs through the same registry, under the job
 * id and key given when the job was added.
 */
#include "app/app.h"

#include <nlohmann/json.hpp>

#include "app/job_inputs.h"
#include "app/service_jobs.h"
#include "config/config.h"
#include "events/event_hub.h"
#include "log/log.h"
#include "media/file_to_base64.h"
#include "media/job_payloads.h"
#include "media/job_start.h"
#include "media/probe.h"
#include "media/running_jobs.h"
#include "media/tools.h"
#include "shell/opener.h"
#include "shell/shell_context.h"
#include "update/self_update.h"
#include "util/detached.h"
#include "util/number_text.h"

namespace kelvo::app {
namespace {

// A missing window is returned as an error in the same shape as a failed dialog, so callers need a
// single check on `error`.
shell::DialogResult runDialog(const std::function<shell::DialogResult(shell::ShellContext&)>& open) {
  const auto context = shell::context();
  if (!context) return {"", "the window is not ready"};
  return open(*context);
}

// Downloads and merges share this event, so the page tells jobs apart by the id and key, which
// must be the pair the job was registered under.
media::JobReporter downloadReporter(const std::string& jobId, const std::string& key) {
  return media::JobReporter(media::kDownloadEvent, {jobId, key});
}

}  // namespace

std::string App::CancelJob(const std::string& jobId, const std::string& key, const std::string& language) const {
  return media::runningJobs().cancel(jobId, key, media::cancelledText(language)) ? "success" : "";
}

std::string App::SetServiceJobs(const std::string& count) const {
  // More rows than a page could ever hold is no count.
  constexpr std::int64_t kMostRows = 100'000;
  const auto value = util::parseCount(count);
  // The limit itself is accepted: "100000" is stored, while "100001" returns here, before the
  // store, and leaves the earlier count in place.
  if (!value || *value > kMostRows) return "";
  setServiceJobs(static_cast<std::size_t>(*value));
  return "success";
}

// Detached, so the page's call returns without waiting for the update.
void App::CheckUpdate() const { util::runDetached([] { update::StartUpdate(); }); }

std::string App::CloseWindow(const std::string& language) const {
  // The answer goes back before the jobs have ended, so the closure may outlive this call; it owns
  // the finished text instead of referring to `language`.
  util::runDetached([text = media::cancelledText(language)] {
    media::runningJobs().cancelAll(text);
    // Waiting has to come between cancelling and closing, or the window would close while jobs are
    // still removing their files.
    media::runningJobs().waitUntilNone();
    // Looked up only after the wait, which can be long; with no window by then there is nothing to
    // close.
    if (const auto context = shell::context()) context->closeWindow();
  });
  return "success";
}

std::string App::ChooseFile(const std::string& patterns) const {
  const auto result = runDialog([&](auto& shell) { return shell.openFileDialog("Video files", patterns); });
  // The page gets "" for an error, and the reason goes only to the log.
  if (!result.error.empty()) {
    log::error("Error select file:" + result.error);
    return "";
  }
  return result.path;
}

std::string App::ChooseSaveDir() const {
  const auto result = runDialog([](auto& shell) { return shell.chooseFolderDialog(); });
  if (!result.error.empty()) {
    log::error("Error select directory:" + result.error);
    return "";
  }
  return result.path;
}

std::string App::DownloadFile(const std::string& jobId, const std::string& url, const std::string& key) const {
  media::DownloadRequest request = downloadRequest(jobId, url, key);
  // The control must be set before the next line, because the closure copies the request there; a
  // control added later would not reach the running job.
  request.control = media::runningJobs().add(jobId, key);
  media::startJob(downloadReporter(jobId, key), [request] { media::downloadFileJob(request); });
  return "success";
}

std::string App::DownloadVideo(const std::string& jobId, const std::string& key, const std::string& link) const {
  // A video download is a compose job with no separate audio link and no referer.
  media::ComposeRequest request = composeRequest(jobId, key, link, "", "");
  request.control = media::runningJobs().add(jobId, key);
  media::startJob(downloadReporter(jobId, key), [request] { media::composeVideo(request); });
  return "success";
}

std::string App::FileToBase64(const std::string& path, const std::string& key) const {
  return media::fileToBase64(path, key);
}

std::string App::GetConfig() const { return config::GetConfig(); }

std::string App::Greet(const std::string& name) const { return "Hello " + name + ", It's show time!"; }

std::string App::MergeVideo(const std::string& jobId, const std::string& key, const std::string& videoUrl,
                            const std::string& audioUrl, const std::string& referer) const {
  media::ComposeRequest request = composeRequest(jobId, key, videoUrl, audioUrl, referer);
  request.control = media::runningJobs().add(jobId, key);
  media::startJob(downloadReporter(jobId, key), [request] { media::composeVideo(request); });
  return "success";
}

std::string App::MergeStreams(const std::string& jobId, const std::string& key, const std::string& videoUrl,
                              const std::string& audioUrl, const std::string& referer, const std::string& videoStream,
                              const std::string& audioStream) const {
  media::ComposeRequest request = composeRequest(jobId, key, videoUrl, audioUrl, referer);
  request.control = media::runningJobs().add(jobId, key);
  // Anything but digits never reaches FFmpeg's arguments; the job ends with its one fail event
  // (composeVideo refuses the numbers it cannot take).
  const bool readable = media::readStreamIndex(videoStream, request.streams.video) &&
                        media::readStreamIndex(audioStream, request.streams.audio);
  // Both stream numbers have to be read before this point, since the request is copied into the
  // closure here. An unreadable video number leaves the audio one unread, which does no harm
  // because such a job never gets to composeVideo.
  media::startJob(downloadReporter(jobId, key), [request, readable, reporter = downloadReporter(jobId, key)] {
    if (!readable) {
      log::error("refused: the chosen streams are not valid");
      media::OneOutcomeSink(reporter, request.control.get()).fail("refused: the chosen streams are not valid");
      return;
    }
    media::composeVideo(request);
  });
  return "success";
}

std::string App::OpenFileBrowser() const {
  // The home Downloads folder on purpose, not the configured download folder.
  shell::openInFileBrowser(config::getDownloadDir().first);
  return "success";
}

std::string App::ParseYoutuVideo(const std::string& link) const {
  // No job is registered: the probe's text is the return value itself, so the caller waits for it,
  // and CancelJob has nothing to find.
  return media::probeVideo(media::ytdlpPath(), link, media::kProbeTimeLimit);
}

void App::SaveConfig() const { config::SaveConfig(); }

// Only the exact text "0" turns notices off; any other value, such as "false", leaves them on. The
// page gets the same "" whichever condition held the notice back.
std::string App::NotifyJobDone(const std::string& heading, const std::string& body) const {
  // Unset (the first start writes only the original five settings) means on.
  if (config::get("notify_done") == "0") return "";
  const auto shell = shell::context();
  if (!shell || shell->windowFocused()) return "";
  shell->notifyDesktop(heading, body);
  return "shown";
}

void App::SetConfig(const std::string& name, const std::string& value) const { config::SetConfig(name, value); }

std::string App::VideoConvert(const std::string& jobId, const std::string& inputPath) const {
  media::ConvertRequest request = convertRequest(jobId, inputPath);
  // A conversion has no quality key: it is registered under "", while its events carry none at
  // all. Cancelling job "42" therefore takes the id "42" with the key "".
  request.control = media::runningJobs().add(jobId, "");
  media::startJob(media::JobReporter(media::kConvertEvent, {jobId, std::nullopt}),
                  [request] { media::convertVideo(request); });
  return "success";
}

void App::onStartup() const { log::debug("onStartup"); }

void App::onSecondInstanceLaunch(const std::vector<std::string>& args) const {
  if (const auto shell = shell::context()) {
    shell->unminimiseWindow();
    shell->showWindow();
  }
  // Sent even when there is no window to raise. The argument list is wrapped once more, so {"a",
  // "b"} goes out as [["a","b"]]: one event argument that holds the whole list.
  events::emit("launchArgs", nlohmann::json::array({args}));
}

}  // namespace kelvo::app
