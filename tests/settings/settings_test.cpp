// The launch settings as the program reads them: defaults from the one list,
// values given in the environment, and the settings that stand in for others.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/settings.h"

namespace kelvo::settings {
namespace {

// Sets the given KELVO_* variables for one test and puts the old values back.
class Environment {
 public:
  // Clears every listed variable before setting the given ones, so a KELVO_PORT exported in the
  // developer's shell cannot change a test. Give only listed names: others are not saved, and
  // would stay set afterwards.
  explicit Environment(const std::map<std::string, std::string>& values) {
    for (const auto& name : names()) {
      const char* old = std::getenv(name.c_str());
      // Copied at once, because the pointer from getenv may not survive the unsetenv that follows.
      // nullopt keeps "was not set" apart from "was set to an empty text".
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::unsetenv(name.c_str());
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // Read from the source tree at run time, so the tests follow the list without a copy of it.
  static nlohmann::json list() {
    std::ifstream file(std::string(KELVO_SOURCE_DIR) + "/src/settings/launch_settings.json");
    return nlohmann::json::parse(file).at("settings");
  }

 private:
  static std::vector<std::string> names() {
    std::vector<std::string> all;
    for (const auto& entry : list()) all.push_back(entry.at("variable").get<std::string>());
    return all;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(LaunchSettings, DefaultsComeFromTheList) {
  const Environment environment({});
  const Settings s = fromEnvironment();
  std::map<std::string, std::string> defaults;
  // The conversion to a string throws if a default is written as a JSON number, so ports must be
  // quoted in the list.
  for (const auto& entry : Environment::list()) defaults[entry.at("variable")] = entry.at("default");
  EXPECT_EQ(std::to_string(s.port), defaults.at("KELVO_PORT"));
  EXPECT_EQ(std::to_string(s.servicePort), defaults.at("KELVO_SERVICE_PORT"));
  EXPECT_TRUE(s.embeddedService);
  EXPECT_EQ(s.apiBase, defaults.at("KELVO_API_BASE"));
  EXPECT_EQ(s.appId, defaults.at("KELVO_APP_ID"));
  EXPECT_EQ(s.updatePublicKey, defaults.at("KELVO_UPDATE_PUBLIC_KEY"));
  EXPECT_EQ(s.ytdlpReleases, defaults.at("KELVO_YTDLP_RELEASES"));
  ASSERT_EQ(s.notifyHosts.size(), 2u);
  // Joined again with a comma, the two hosts must give the list's text exactly, spaces included.
  EXPECT_EQ(s.notifyHosts[0] + "," + s.notifyHosts[1], defaults.at("KELVO_NOTIFY_HOSTS"));
  // Unset, these two follow the settings they stand in for.
  EXPECT_EQ(s.mediaHost, s.notifyHosts[0]);
  EXPECT_EQ(s.subtitleBase, s.apiBase);
}

TEST(LaunchSettings, GivenValuesWinAndStandInsFollowThem) {
  // The double comma in the hosts leaves an empty entry, which must be dropped rather than become
  // a host.
  const Environment environment({{"KELVO_API_BASE", "http://127.0.0.1:4010"},
                                 {"KELVO_NOTIFY_HOSTS", "http://a:1,,http://b:2"},
                                 {"KELVO_PORT", "0"},
                                 {"KELVO_APP_ID", "77"}});
  const Settings s = fromEnvironment();
  EXPECT_FALSE(s.embeddedService);
  // Zero counts as a given port and does not fall back to the default.
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.appId, "77");
  EXPECT_EQ(s.notifyHosts, (std::vector<std::string>{"http://a:1", "http://b:2"}));
  EXPECT_EQ(s.mediaHost, "http://a:1");
  EXPECT_EQ(s.subtitleBase, "http://127.0.0.1:4010");
}

TEST(LaunchSettings, APortThatIsNotOneKeepsTheDefault) {
  // A word, the nearest numbers on either side of 0 to 65535, and one too large for 32 bits.
  for (const char* bad : {"http", "-1", "65536", "99999999999"}) {
    const Environment environment({{"KELVO_PORT", bad}, {"KELVO_SERVICE_PORT", bad}});
    const Settings s = fromEnvironment();
    // Written out here, so a new default port in the list must be changed here too.
    EXPECT_EQ(s.port, 47831) << bad;
    EXPECT_EQ(s.servicePort, 47832) << bad;
  }
}

}  // namespace
}  // namespace kelvo::settings
