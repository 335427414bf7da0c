#pragma once
// Settings that differ between a user's machine and a test: hosts, identifiers,
// the port, the update key. Read once from the environment (KELVO_*); the names
// and defaults are listed in launch_settings.json beside this file.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::settings {

struct Settings {
  int port = 0;                   // KELVO_PORT; 0 takes any free port
  bool headless = false;           // KELVO_HEADLESS=1, or no display
  std::string apiBase;             // service API base
  std::vector<std::string> notifyHosts;  // the two notification hosts
  std::string appId;
  std::string wechatAppId;
  std::string googleClientId;
  std::string imageProxyBase;
  std::string mediaHost;           // host of proxied media links; also used by the backend
  std::string subtitleBase;
  std::string placeholderImage;
  std::string updateBase;          // folder URL of the update server, no trailing "/"
  std::string updatePublicKey;     // base64 of the raw 32-byte Ed25519 key
  std::string ytdlpReleases;       // folder URL of yt-dlp's latest release files
  std::string dialogAnswers;       // test seam: a file of scripted dialog answers
  // No KELVO_API_BASE: the program runs the service itself, on a second loopback port.
  bool embeddedService = false;
  int servicePort = 0;             // KELVO_SERVICE_PORT; 0 takes any free port
  std::string dataDirectory;       // $XDG_DATA_HOME/kelvo, else ~/.local/share/kelvo
};

// Reads the environment. Call once at start; `current()` returns the result.
Settings fromEnvironment();
void install(Settings settings);
const Settings& current();

// The settings with every host of the remote service (API base, both
// notification hosts, subtitle base, image proxy base, media host) pointed at
// the service running inside the program on `port`.
Settings pointedAtEmbeddedService(Settings settings, int port);

// The part of the settings that the page needs, as the page names them.
nlohmann::json pageSettings(const Settings& settings);

}  // namespace kelvo::settings
