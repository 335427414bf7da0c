/*
 * Helper threads fetch the fragments just past the one being written into memory, each over its
 * own session, while the writer calls take and then advance for one index after another. One mutex
 * guards the window, the held bytes and the indices in flight, and one condition variable wakes
 * both sides. A fragment a helper could not get is left to the writer, unless it fell silent.
 */
#include "media/fragment_look_ahead.h"

#include <algorithm>
#include <functional>

namespace kelvo::media {
namespace {

struct HeldFetch {
  std::optional<std::string> bytes;  // none when it dropped, was refused or is too large to hold
  bool silent = false;
  std::string error;
};

// One try at a fragment into memory.
HeldFetch fetchHeld(net::Session& session, const std::string& url, const LookAheadSettings& settings,
                    std::size_t limit, std::stop_token stop) {
  net::GetOptions options = fragmentRequest(settings);
  // Replaces the caller's token with the helpers' own, which relay_ also triggers when the caller
  // stops.
  options.stop = std::move(stop);
  std::string body;
  const auto onHead = [limit](const net::ResponseHead& head) -> std::string {
    if (head.status < 200 || head.status > 299) return "HTTP " + std::to_string(head.status);
    if (head.contentLength > static_cast<std::int64_t>(limit)) return "too large to hold";
    return "";
  };
  const auto onChunk = [&body, limit](std::string_view chunk) -> std::string {
    // A response need not declare its length, so the limit is checked again as the bytes arrive.
    if (body.size() + chunk.size() > limit) return "too large to hold";
    body.append(chunk);
    return "";
  };
  const net::GetResult result = session.get(url, options, onHead, onChunk);
  if (!result.ok) return {std::nullopt, result.timedOut, result.error};
  return {std::move(body), false, ""};
}

}  // namespace

net::GetOptions fragmentRequest(const LookAheadSettings& settings) {
  net::GetOptions options;
  options.stallSeconds = settings.stallSeconds;
  options.stallMinBytesPerSecond = 1;
  options.wholeReads = true;
  options.stop = settings.stop;
  options.headers = settings.headers;
  return options;
}

FragmentLookAhead::FragmentLookAhead(const FragmentList& playlist, LookAheadSettings settings, std::size_t from,
                                     int helpers, std::map<std::size_t, std::string> held)
    : playlist_(playlist),
      settings_(std::move(settings)),
      helpers_(static_cast<std::size_t>(std::max(helpers, 0))),
      holdLimit_(kLookAheadBudgetBytes / std::max<std::size_t>(helpers_, 1)),
      relay_(settings_.stop, std::function<void()>([this] { stop_.request_stop(); })),
      base_(from),
      next_(from),
      held_(std::move(held)) {
  for (std::size_t i = 0; i < helpers_; ++i) threads_.emplace_back([this] { help(); });
}

FragmentLookAhead::~FragmentLookAhead() { stopAndKeep(); }

std::size_t FragmentLookAhead::windowEnd() const {
  // With base_ 5 and 3 helpers the end is 9: fragments 5 to 8 may be claimed, fewer near the
  // list's end.
  return std::min(playlist_.fragments.size(), base_ + 1 + helpers_);
}

void FragmentLookAhead::help() {
  net::Session session;
  const std::stop_token stop = stop_.get_token();
  for (;;) {
    std::size_t index = 0;
    {
      std::unique_lock lock(mutex_);
      const auto skipHeld = [this] {
        while (held_.contains(next_)) ++next_;
        return next_ < windowEnd();
      };
      if (!changed_.wait(lock, stop, skipHeld) || stop.stop_requested()) return;
      index = next_++;
      // Claimed under the same lock that moved next_, so take never finds an index that is taken
      // but not marked in flight.
      fetching_.insert(index);
    }
    HeldFetch fetched = fetchHeld(session, playlist_.fragments[index].url, settings_, holdLimit_, stop);
    {
      const std::lock_guard lock(mutex_);
      fetching_.erase(index);
      // After a stop, a result is dropped, so a cancelled fetch is not recorded as silence.
      if (!stop.stop_requested()) {
        if (fetched.bytes) held_.emplace(index, std::move(*fetched.bytes));
        if (fetched.silent) silent_.emplace(index, std::move(fetched.error));
      }
    }
    changed_.notify_all();
  }
}

FragmentLookAhead::Taken FragmentLookAhead::take(std::size_t index) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop_.get_token(), [&] { return !fetching_.contains(index); });
  if (const auto held = held_.find(index); held != held_.end()) {
    Taken taken{std::move(held->second), false, ""};
    held_.erase(held);
    return taken;
  }
  // The caller now fetches this one itself, so no helper may start it.
  next_ = std::max(next_, index + 1);
  if (const auto silent = silent_.find(index); silent != silent_.end()) return {std::nullopt, true, silent->second};
  // Neither held nor silent: the caller asks for it again with its own retries.
  return {};
}

void FragmentLookAhead::advance(std::size_t index) {
  {
    const std::lock_guard lock(mutex_);
    base_ = std::max(base_, index);
  }
  changed_.notify_all();
}

std::map<std::size_t, std::string> FragmentLookAhead::stopAndKeep() {
  stop_.request_stop();
  // Joined before the mutex is locked, since a finishing helper needs it. A second call, as from
  // the destructor, finds no threads and returns an empty map.
  threads_.clear();  // joins them
  const std::lock_guard lock(mutex_);
  std::map<std::size_t, std::string> kept;
  kept.swap(held_);
  return kept;
}

}  // namespace kelvo::media
