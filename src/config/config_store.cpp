/*
 * Holds the settings as a map of lower-cased names to texts and moves them between memory and a
 * YAML file. Loading replaces the whole map, with the file's entries or with defaults; get and set
 * then touch memory only, and save writes the whole map back. One mutex guards the map, and
 * writeFile leaves locking to load and save, which already hold it.
 */
#include "config/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "config/download_folder.h"
#include "util/fd.h"
#include "util/json_text.h"
#include "util/posix_io.h"

namespace kelvo::config {
namespace {

std::string lower(std::string text) {
  // The parameter is unsigned because tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A bare YAML value that a reader would take as a number, a truth value or null
// must be quoted to read back as the same text.
bool readsAsNonString(const std::string& value) {
  static const std::regex kTyped(
      R"(^([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN)|0x[0-9a-fA-F_]+|0o[0-7_]+|~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|no|No|NO|on|On|ON|off|Off|OFF|y|Y|n|N)$)");
  // "3" and "no" match and get quotes, "copy" does not; an empty text counts too, since an empty
  // YAML value reads back as null.
  return value.empty() || std::regex_match(value, kTyped);
}

// download_dir becomes "" when getDownloadDir finds no folder.
std::map<std::string, std::string> defaults() {
  return {
      {"download_dir", getDownloadDir().first},
      {"download_threads", "3"},
      {"vcodec", "copy"},
      {"acodec", "copy"},
      {"network", "online"},
  };
}

}  // namespace

std::pair<std::string, std::string> getDownloadDir() {
  const char* homeValue = std::getenv("HOME");
  const std::string home = homeValue ? homeValue : "";
  const auto exists = [](const std::string& path) {
    struct stat st{};
    // Only ENOENT counts as missing; a path that stat cannot reach for another reason, such as
    // denied permission, is still accepted.
    return !(::stat(path.c_str(), &st) != 0 && errno == ENOENT);
  };
  // The desktop's own download folder first, under whatever name the user's
  // language gives it (~/下载, ~/Téléchargements), then ~/Downloads.
  const util::UniqueFd userDirs(::open(userDirsFile(home).c_str(), O_RDONLY | O_CLOEXEC));
  if (userDirs) {
    const auto xdg = xdgDownloadDir(util::readAll(userDirs.get()), home);
    if (xdg && exists(*xdg)) return {*xdg, ""};
  }
  const std::string path = (std::filesystem::path(home) / "Downloads").lexically_normal().string();
  if (!exists(path)) return {"", "download directory does not exist: " + path};
  return {path, ""};
}

std::string toYaml(const std::map<std::string, std::string>& values) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  for (const auto& [name, value] : values) {
    out << YAML::Key << name << YAML::Value;
    // The quoting applies to the next scalar only, so it is requested anew for each value.
    if (readsAsNonString(value)) out << YAML::DoubleQuoted;
    out << value;
  }
  out << YAML::EndMap;
  return std::string(out.c_str()) + "\n";
}

std::string toJson(const std::map<std::string, std::string>& values) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, value] : values) object[name] = value;
  return util::htmlSafeJson(object);
}

ConfigStore::ConfigStore(const std::filesystem::path& folder)
    : folder_(std::filesystem::absolute(folder)), rename_(::rename) {}

void ConfigStore::load() {
  std::lock_guard lock(mutex_);
  // A save cut short by a crash leaves its temporary file; the settings file
  // itself is whole (it is only ever replaced by a rename).
  ::unlink(temporaryPath().c_str());
  try {
    const YAML::Node root = YAML::LoadFile(filePath().string());
    // An empty file has a null root and loads as an empty map without defaults; a list or a lone
    // scalar goes to the catch below.
    if (!root.IsMap() && !root.IsNull()) throw YAML::Exception(YAML::Mark::null_mark(), "not a mapping");
    std::map<std::string, std::string> loaded;
    for (const auto& entry : root) {
      const YAML::Node& value = entry.second;
      std::string text;
      // A null value stays "", and a nested list or map is kept as its YAML text, so the next save
      // writes it as one string.
      if (value.IsScalar()) {
        text = value.Scalar();
      } else if (!value.IsNull()) {
        YAML::Emitter nested;
        nested << value;
        text = nested.c_str();
      }
      loaded[lower(entry.first.as<std::string>())] = text;
    }
    // Assigned only after the whole file was read, so an error halfway through leaves no partial
    // settings behind.
    values_ = std::move(loaded);
    return;
  } catch (const std::exception&) {
    // Unreadable or invalid: fall through to the defaults.
  }
  values_ = defaults();
  std::error_code ignored;
  if (!std::filesystem::exists(filePath(), ignored)) writeFile(values_);
}

std::string ConfigStore::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = values_.find(lower(name));
  return found == values_.end() ? "" : found->second;
}

void ConfigStore::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[lower(name)] = value;
}

std::map<std::string, std::string> ConfigStore::all() const {
  std::lock_guard lock(mutex_);
  return values_;
}

bool ConfigStore::save() {
  std::lock_guard lock(mutex_);
  return writeFile(values_);
}

// The caller must hold mutex_, which also keeps two saves from writing the one temporary file at
// once.
bool ConfigStore::writeFile(const std::map<std::string, std::string>& values) const {
  const std::string target = filePath().string();
  const std::string temporary = temporaryPath();
  {
    util::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return false;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (!util::writeAll(fd.get(), toYaml(values)) || ::fsync(fd.get()) != 0) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  // Both names lie in the same folder, so the rename replaces the old file in one step; on failure
  // the old file stays.
  if (rename_(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace kelvo::config
