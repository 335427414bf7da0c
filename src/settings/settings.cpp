/*
 * Turns environment variables into one `Settings` value, with defaults from a JSON list built into
 * the program. `fromEnvironment` reads everything, `install` publishes a copy that no longer
 * changes, and `current` hands it out, installing from the environment if nothing was installed
 * yet. The first install wins, so changed settings, such as those from `pointedAtEmbeddedService`,
 * must be installed before the first call to `current`.
 */
#include "settings/settings.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "settings/launch_settings_text.h"

namespace kelvo::settings {
namespace {

struct LaunchSetting {
  std::string fallback;
  // Takes precedence over `fallback`, which is then not used even if the other setting yields
  // nothing.
  std::string derivedFrom;  // the setting whose first value stands in for an unset one
};

// Parsed once, on first use. A malformed entry throws, except that "derivedFrom" may be absent.
const std::map<std::string, LaunchSetting>& launchList() {
  static const std::map<std::string, LaunchSetting> list = [] {
    std::map<std::string, LaunchSetting> entries;
    const nlohmann::json list = nlohmann::json::parse(kLaunchSettingsJson);
    for (const auto& entry : list.at("settings")) {
      entries[entry.at("variable").get<std::string>()] =
          LaunchSetting{entry.at("default").get<std::string>(), entry.value("derivedFrom", std::string())};
    }
    return entries;
  }();
  return list;
}

// Drops empty pieces but keeps spaces: "a,,b" gives "a" and "b".
std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// An unset variable and an empty one look the same to callers.
std::string given(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The variable's value, else what the list of launch settings gives for it.
std::string env(const std::string& name) {
  const auto entry = launchList().find(name);
  if (entry == launchList().end()) throw std::logic_error(name + " is missing from the list of launch settings");
  std::string value = given(name.c_str());
  if (!value.empty()) return value;
  if (!entry->second.derivedFrom.empty()) {
    // Follows a chain of derived settings by recursion, so the list must not contain a circle.
    const auto values = splitComma(env(entry->second.derivedFrom));
    return values.empty() ? std::string() : values.front();
  }
  return entry->second.fallback;
}

int portSetting(const std::string& name) {
  const std::string text = env(name);
  try {
    const int value = std::stoi(text);
    // "70000" falls through to the default, and so does "abc", for which stoi throws.
    if (value >= 0 && value < 65536) return value;  // 0: any free port
  } catch (const std::exception&) {
  }
  // Outside the try, so a port's default in the list must itself be a number.
  return std::stoi(launchList().at(name).fallback);
}

std::once_flag gOnce;
std::unique_ptr<const Settings> gCurrent;

}  // namespace

Settings fromEnvironment() {
  Settings s;
  s.port = portSetting("KELVO_PORT");
  const bool noDisplay = given("DISPLAY").empty() && given("WAYLAND_DISPLAY").empty();
  s.headless = env("KELVO_HEADLESS") == "1" || noDisplay;
  // Asks `given`, not `env`: a default address from the list must not count as the user naming a
  // service.
  s.embeddedService = given("KELVO_API_BASE").empty();
  s.apiBase = env("KELVO_API_BASE");
  s.notifyHosts = splitComma(env("KELVO_NOTIFY_HOSTS"));
  s.appId = env("KELVO_APP_ID");
  s.wechatAppId = env("KELVO_WECHAT_APP_ID");
  s.googleClientId = env("KELVO_GOOGLE_CLIENT_ID");
  s.imageProxyBase = env("KELVO_IMAGE_PROXY_BASE");
  s.mediaHost = env("KELVO_MEDIA_HOST");
  s.subtitleBase = env("KELVO_SUBTITLE_BASE");
  s.placeholderImage = env("KELVO_PLACEHOLDER_IMAGE");
  s.updateBase = env("KELVO_UPDATE_BASE");
  s.updatePublicKey = env("KELVO_UPDATE_PUBLIC_KEY");
  s.ytdlpReleases = env("KELVO_YTDLP_RELEASES");
  s.dialogAnswers = env("KELVO_DIALOG_ANSWERS");
  s.servicePort = portSetting("KELVO_SERVICE_PORT");
  const std::string dataHome = given("XDG_DATA_HOME");
  const std::string home = given("HOME");
  // With neither variable set this gives "/tmp/.local/share/kelvo".
  s.dataDirectory = !dataHome.empty() ? dataHome + "/kelvo" : (home.empty() ? "/tmp" : home) + "/.local/share/kelvo";
  return s;
}

void install(Settings settings) {
  // Later calls are dropped silently, which keeps references from `current` valid.
  std::call_once(gOnce, [&] { gCurrent = std::make_unique<const Settings>(std::move(settings)); });
}

const Settings& current() {
  install(fromEnvironment());  // no effect once installed
  return *gCurrent;
}

Settings pointedAtEmbeddedService(Settings s, int port) {
  const std::string loopback = "http://127.0.0.1:" + std::to_string(port);
  s.apiBase = loopback;
  // Lists both spellings because a browser treats them as different origins. The port must be the
  // real one, not 0.
  s.notifyHosts = {loopback, "http://localhost:" + std::to_string(port)};
  s.subtitleBase = loopback;
  s.imageProxyBase = loopback;
  s.mediaHost = loopback;
  return s;
}

nlohmann::json pageSettings(const Settings& s) {
  // Only what is named here reaches the page; dataDirectory, for one, stays out.
  return {
      {"apiBase", s.apiBase},
      {"notifyHosts", s.notifyHosts},
      {"appId", s.appId},
      {"wechatAppId", s.wechatAppId},
      {"googleClientId", s.googleClientId},
      {"imageProxyBase", s.imageProxyBase},
      {"mediaHost", s.mediaHost},
      {"subtitleBase", s.subtitleBase},
      {"placeholderImage", s.placeholderImage},
  };
}

}  // namespace kelvo::settings
