// Start-up of the program: the steps in order, nothing else.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/method_table.h"
#include "app/service_jobs.h"
#include "assets/asset_set.h"
#include "config/config.h"
#include "events/event_hub.h"
#include "log/log.h"
#include "media/partial_output.h"
#include "media/running_jobs.h"
#include "media/tools.h"
#include "server/loopback_server.h"
#include "service/embedded.h"
#include "service/service.h"
#include "settings/settings.h"
#include "shell/headless.h"
#include "shell/process_signals.h"
#include "shell/scripted_dialogs.h"
#include "shell/shell_context.h"
#include "shell/single_instance.h"
#include "shell/window.h"
#include "shell/without_gl.h"
#include "update/leftovers.h"
#include "ytdlp_update/tool_updater.h"

namespace {

// Sent to the page when the window is closed while jobs run; its one item is how many.
constexpr const char* kCloseRequestedEvent = "CLOSE_REQUESTED";

using namespace kelvo;

void removeLeftoverUpdateScripts() {
  for (const char* name : {"update.bat", "update.sh", "kelvo.appupdate.sh"}) ::unlink(name);
  update::removeLeftovers();  // the script and unpack folders beside the installed program
}

std::string pageSettingsScript(const settings::Settings& s) {
  return "window.KELVO_SETTINGS = " + settings::pageSettings(s).dump() + ";\n";
}

std::shared_ptr<shell::ShellContext> withTestSeams(std::shared_ptr<shell::ShellContext> context,
                                                   const settings::Settings& s) {
  if (s.dialogAnswers.empty()) return context;
  return std::make_shared<shell::ScriptedDialogs>(std::move(context), s.dialogAnswers);
}

// The service inside the program, when no remote one is set; nothing (and an
// error record) when it cannot start, so the page still opens.
std::unique_ptr<service::Service> startEmbeddedService(const settings::Settings& s) {
  try {
    return std::make_unique<service::Service>(
        service::embeddedOptions(s.dataDirectory, s.servicePort, media::ffmpegPath, media::ytdlpPath));
  } catch (const std::exception& failure) {
    log::error(std::string("the built-in service did not start: ") + failure.what());
    return nullptr;
  }
}

// Ends the process without running static destructors under running jobs.
constexpr std::chrono::seconds kServiceStopLimit{3};

[[noreturn]] void endProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// Stops the built-in service in order (no request answered half, running merges
// back in its queue, sockets closed), waiting at most `limit`: a parse still
// running, up to its own time limit, must not keep a closed program alive and
// holding the single-instance lock a new start would hand its arguments to.
void stopWithin(std::unique_ptr<service::Service> service, std::chrono::seconds limit) {
  if (!service) return;
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  std::thread([service = std::move(service), stopped]() mutable {
    service.reset();
    stopped->set_value();
  }).detach();
  done.wait_for(limit);
}

// WebKitWebDriver starts the program with --automation when a test drives the window.
bool startedForAutomation(int argc, char** argv) {
  return std::any_of(argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--automation"; });
}

}  // namespace

int main(int argc, char** argv) {
  shell::blockStopSignals();
  settings::Settings startSettings = settings::fromEnvironment();
  // Before the first thread: it changes the environment.
  std::optional<shell::WithoutGl> withoutGl;
  if (!startSettings.headless) withoutGl.emplace();
  log::open(".");

  removeLeftoverUpdateScripts();
  config::initConfig();
  // A second start only hands its arguments over: it writes no tools and
  // checks for no update, and its output is the one line that says where the
  // running program is.
  shell::SingleInstance instance;
  if (!instance.acquire()) {
    log::console(shell::secondStartLine(instance.handOver(std::vector<std::string>(argv + 1, argv + argc))));
    endProcess(0);
  }
  // Only this instance runs jobs, so an unfinished file in the download folder
  // is one a run that ended mid-job left behind.
  media::removeLeftoverPartials(config::get("download_dir"));
  // The tools first, then (at most once a day) a newer yt-dlp; neither holds up the start.
  std::thread([releases = startSettings.ytdlpReleases] {
    media::getFFMPEG();
    ytdlp_update::startDailyCheck(media::ytdlpPath(), releases);
  }).detach();

  const app::App app;
  instance.listen([&app](const std::vector<std::string>& args) { app.onSecondInstanceLaunch(args); });

  std::unique_ptr<service::Service> embeddedService;
  if (startSettings.embeddedService) embeddedService = startEmbeddedService(startSettings);
  if (embeddedService) {
    startSettings = settings::pointedAtEmbeddedService(std::move(startSettings), embeddedService->port());
  }
  settings::install(std::move(startSettings));
  const settings::Settings& s = settings::current();

  server::LoopbackServer server(app::methodTable(app), assets::embedded(), pageSettingsScript(s));
  if (!server.start(s.port)) {
    log::consoleError("Error: no port to serve the page on");
    stopWithin(std::move(embeddedService), kServiceStopLimit);
    endProcess(0);
  }
  instance.announce(server.sessionAddress());
  if (embeddedService) embeddedService->allowPageOrigins(service::loopbackOrigins(server.port()));

  const auto startup = [&app, &s](std::shared_ptr<shell::ShellContext> context) {
    shell::setContext(withTestSeams(std::move(context), s));
    app.onStartup();
  };
  if (s.headless) {
    startup(std::make_shared<shell::HeadlessContext>());
    shell::runHeadless(server.sessionAddress());
  } else {
    // Printed in window mode too: the page can be opened in a browser as well.
    log::console(server.sessionAddress());
    // Closing the window while jobs run asks the page first, in its language;
    // the page closes it through CloseWindow when the person goes on.
    const auto holdClose = [] {
      const std::size_t running = media::runningJobs().count() + app::serviceJobs();
      if (running == 0) return false;
      events::emit(kCloseRequestedEvent, nlohmann::json::array({running}));
      return true;
    };
    const std::string error = shell::runWindow({.address = server.sessionAddress(),
                                                .automation = startedForAutomation(argc, argv),
                                                .holdClose = holdClose,
                                                .viewMade = [&withoutGl] { withoutGl.reset(); }},
                                               startup);
    if (!error.empty()) log::consoleError("Error: " + error);
  }
  stopWithin(std::move(embeddedService), kServiceStopLimit);
  endProcess(0);
}
