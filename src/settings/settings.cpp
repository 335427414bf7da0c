#include "settings/settings.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

namespace kelvo::settings {
namespace {

std::string env(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

std::vector<std::string> splitComma(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, ',')) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::once_flag gOnce;
std::unique_ptr<const Settings> gCurrent;

}  // namespace

Settings fromEnvironment() {
  Settings s;
  const std::string port = env("KELVO_PORT", "");
  if (!port.empty()) {
    try {
      const int value = std::stoi(port);
      if (value >= 0 && value < 65536) s.port = value;  // 0: any free port
    } catch (const std::exception&) {
      // keep the default port
    }
  }
  const bool noDisplay = env("DISPLAY", "").empty() && env("WAYLAND_DISPLAY", "").empty();
  s.headless = env("KELVO_HEADLESS", "") == "1" || noDisplay;
  s.embeddedService = env("KELVO_API_BASE", "").empty();
  s.apiBase = env("KELVO_API_BASE", "https://api.zuvaai.com");
  s.notifyHosts = splitComma(env("KELVO_NOTIFY_HOSTS", "https://n1.zuvaai.com,https://n2.zuvaai.com"));
  s.appId = env("KELVO_APP_ID", "1024");
  s.wechatAppId = env("KELVO_WECHAT_APP_ID", "wx5f2a9c1e7d3b4a60");
  s.googleClientId = env("KELVO_GOOGLE_CLIENT_ID", "zuvaai-desktop.apps.googleusercontent.com");
  s.imageProxyBase = env("KELVO_IMAGE_PROXY_BASE", "https://img.zuvaai.com");
  s.mediaHost = env("KELVO_MEDIA_HOST", s.notifyHosts.empty() ? "" : s.notifyHosts.front());
  s.subtitleBase = env("KELVO_SUBTITLE_BASE", s.apiBase);
  s.placeholderImage = env("KELVO_PLACEHOLDER_IMAGE", "/no-image.png");
  s.updateBase = env("KELVO_UPDATE_BASE", "https://update.zuvaai.com");
  s.updatePublicKey = env("KELVO_UPDATE_PUBLIC_KEY", "Kp3bPvYkR0xXyqZ4Zs7mQ0h8b8b3gS3Yg2sOQm4X3uQ=");
  s.ytdlpReleases = env("KELVO_YTDLP_RELEASES", "https://github.com/yt-dlp/yt-dlp/releases/latest/download");
  s.dialogAnswers = env("KELVO_DIALOG_ANSWERS", "");
  const std::string servicePort = env("KELVO_SERVICE_PORT", "");
  if (!servicePort.empty()) {
    try {
      const int value = std::stoi(servicePort);
      if (value >= 0 && value < 65536) s.servicePort = value;
    } catch (const std::exception&) {
      // keep the default port
    }
  }
  const std::string dataHome = env("XDG_DATA_HOME", "");
  s.dataDirectory = !dataHome.empty() ? dataHome + "/kelvo" : env("HOME", "/tmp") + "/.local/share/kelvo";
  return s;
}

void install(Settings settings) {
  std::call_once(gOnce, [&] { gCurrent = std::make_unique<const Settings>(std::move(settings)); });
}

const Settings& current() {
  install(fromEnvironment());  // no effect once installed
  return *gCurrent;
}

Settings pointedAtEmbeddedService(Settings s, int port) {
  const std::string loopback = "http://127.0.0.1:" + std::to_string(port);
  s.apiBase = loopback;
  s.notifyHosts = {loopback, "http://localhost:" + std::to_string(port)};
  s.subtitleBase = loopback;
  s.imageProxyBase = loopback;
  s.mediaHost = loopback;
  return s;
}

nlohmann::json pageSettings(const Settings& s) {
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
