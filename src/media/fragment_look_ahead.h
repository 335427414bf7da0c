#pragma once
// Fragments ahead of the one being written into the file, fetched meanwhile
// over connections of their own, as players do: a host that limits each
// connection's pace then gives the list several times that pace. Each is held
// in memory until its turn, at most one per helper, and the helpers share
// kLookAheadBudgetBytes: a fragment larger than its helper's share is dropped
// and fetched again in its turn, straight to the file.
// A helper tries a fragment once: one that drops or is refused is the
// caller's to fetch, with its waits and its reading of the status; one that
// fell silent for the whole stall limit is told as such, as the caller's own
// fetch would end, rather than waited out a second time.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "media/fragment_list.h"
#include "net/http_client.h"

namespace kelvo::media {

inline constexpr std::size_t kLookAheadBudgetBytes = 48 * 1024 * 1024;

struct LookAheadSettings {
  long stallSeconds = 0;  // a fragment this long below one byte a second is dropped
  std::stop_token stop;
  std::vector<std::string> headers = {};
};

// How every fragment is asked for, by the one writing the file and by the
// helpers alike: the reply handed over in whole reads, ended by the stall limit.
net::GetOptions fragmentRequest(const LookAheadSettings& settings);

class FragmentLookAhead {
 public:
  // `helpers` connections beside the caller's (0: none); `from` is the first
  // fragment still to be written; `held` are fragments an earlier run kept.
  FragmentLookAhead(const FragmentList& playlist, LookAheadSettings settings, std::size_t from, int helpers,
                    std::map<std::size_t, std::string> held = {});
  ~FragmentLookAhead();  // stops the helpers and waits for them
  FragmentLookAhead(const FragmentLookAhead&) = delete;
  FragmentLookAhead& operator=(const FragmentLookAhead&) = delete;

  struct Taken {
    std::optional<std::string> bytes;  // none: the caller fetches it itself (then no helper will)
    bool silent = false;               // a helper's fetch of it fell silent for the stall limit
    std::string error;                 // then, what the transfer said
  };
  // Fragment `index` as a helper left it, waiting while one is fetching it.
  Taken take(std::size_t index);
  // The fragments before `index` are in the file: the helpers may go further.
  void advance(std::size_t index);
  // Stops the helpers; what they hold and was not taken.
  std::map<std::size_t, std::string> stopAndKeep();

 private:
  void help();
  std::size_t windowEnd() const;  // under the lock

  const FragmentList& playlist_;
  const LookAheadSettings settings_;
  const std::size_t helpers_;
  const std::size_t holdLimit_;  // the bytes one helper may hold
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> relay_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::size_t base_;  // the first fragment not in the file
  std::size_t next_;  // the first fragment nobody has taken
  std::set<std::size_t> fetching_;
  std::map<std::size_t, std::string> held_;
  std::map<std::size_t, std::string> silent_;  // fragments a helper found silent, and the error
  std::vector<std::jthread> threads_;  // last: they use everything above
};

}  // namespace kelvo::media
