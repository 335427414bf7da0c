#pragma once
// The user's settings: a map of lower-case names to texts, kept in memory for the
// whole process and persisted as config.yaml in the working directory.
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace kelvo::config {

inline constexpr const char* kFileName = "config.yaml";

class ConfigStore {
 public:
  using RenameFn = std::function<int(const char* from, const char* to)>;

  // `folder` is made absolute once, so a later change of working directory
  // cannot move the file.
  explicit ConfigStore(const std::filesystem::path& folder);

  // Removes a config.yaml.tmp left by an interrupted save, then reads
  // config.yaml; on any failure fills the defaults and creates the file
  // only when none exists (a bad file is kept until the next save).
  void load();

  std::string get(const std::string& name) const;  // "" when unknown
  void set(const std::string& name, const std::string& value);
  std::map<std::string, std::string> all() const;

  // Writes a temporary file beside config.yaml, flushes it and renames it over,
  // so the settings file is never left half written. Returns false on failure.
  bool save();

  void setRenameForTests(RenameFn rename) { rename_ = std::move(rename); }
  std::filesystem::path filePath() const { return folder_ / kFileName; }
  std::string temporaryPath() const { return filePath().string() + ".tmp"; }

 private:
  bool writeFile(const std::map<std::string, std::string>& values) const;

  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;  // guarded by mutex_
  RenameFn rename_;
};

// Renders the settings as the file's YAML text (names sorted, values as strings).
std::string toYaml(const std::map<std::string, std::string>& values);
// Encodes the settings as a JSON object text with <, > and & escaped.
std::string toJson(const std::map<std::string, std::string>& values);

// The desktop's download folder (XDG_DOWNLOAD_DIR of the XDG user directories)
// when it exists, else "$HOME/Downloads" cleaned; the error text is non-empty
// when that does not exist either (the path is then "").
std::pair<std::string, std::string> getDownloadDir();

}  // namespace kelvo::config
