#pragma once
// The standalone service's own yt-dlp: a copy under its data folder that the
// release channel keeps current, as the desktop program does with the tool it
// provisions. Sites change every few weeks, and a stale yt-dlp fails every
// parse of theirs; the system's copy (often a distribution's launcher under
// /usr/bin) is neither ours to replace nor current.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kelvo::service {

class OwnYtdlp {
 public:
  // Copies `configured` to "<folder>/yt-dlp" when there is no copy yet, and
  // checks `channel` now and then every hour (at most one update a day).
  // With an empty `folder` or `channel` nothing is kept or checked.
  OwnYtdlp(std::string folder, std::string configured, std::string channel);
  ~OwnYtdlp();  // stops checking
  OwnYtdlp(const OwnYtdlp&) = delete;
  OwnYtdlp& operator=(const OwnYtdlp&) = delete;

  // The copy once it exists, else the configured tool. Safe from any thread.
  std::string path() const;

 private:
  void checkRegularly(std::stop_token stop);

  std::string copy_;
  std::string configured_;
  std::string channel_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread checker_;
};

}  // namespace kelvo::service
