/*
 * Keeps a mutex-guarded list of plain pointers to entries whose lifetime the callers hold. `add`
 * returns a handle that keeps the whole entry alive; when its last copy goes, the entry takes
 * itself off the list and wakes the waiters if the list is now empty. Cancelling holds the same
 * mutex, so an entry cannot go away while it is being used.
 */
#include "media/running_jobs.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kelvo::media {

struct RunningJobs::Listing {
  mutable std::mutex mutex;
  std::vector<Entry*> entries;  // an entry removes itself under `mutex` before it goes
  mutable std::condition_variable emptied;
};

struct RunningJobs::Entry {
  Entry(std::shared_ptr<Listing> owner, std::string id, std::string quality)
      : listing(std::move(owner)), jobId(std::move(id)), key(std::move(quality)) {}
  // The list knows an entry by its address, so a copy would never be listed.
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  // Members are destroyed after this body, so `control` is whole for as long as the entry can be
  // found.
  ~Entry() {
    std::lock_guard lock(listing->mutex);
    std::erase(listing->entries, this);
    if (listing->entries.empty()) listing->emptied.notify_all();
  }

  const std::shared_ptr<Listing> listing;
  const std::string jobId;
  const std::string key;
  JobControl control;
};

RunningJobs::RunningJobs() : listing_(std::make_shared<Listing>()) {}

std::shared_ptr<JobControl> RunningJobs::add(const std::string& jobId, const std::string& key) {
  auto entry = std::make_shared<Entry>(listing_, jobId, key);
  {
    std::lock_guard lock(listing_->mutex);
    listing_->entries.push_back(entry.get());
  }
  // The pointer leads to `control` but shares ownership of the entry around it.
  return std::shared_ptr<JobControl>(entry, &entry->control);
}

bool RunningJobs::cancel(const std::string& jobId, const std::string& key, const std::string& text) const {
  std::lock_guard lock(listing_->mutex);
  bool any = false;
  for (Entry* entry : listing_->entries) {
    // The mutex is held during this call and is not recursive, so cancelling must not call back
    // into this class or drop a job's last handle on this thread.
    if (entry->jobId == jobId && entry->key == key && entry->control.cancel(text)) any = true;
  }
  return any;
}

std::size_t RunningJobs::count() const {
  std::lock_guard lock(listing_->mutex);
  return listing_->entries.size();
}

std::size_t RunningJobs::cancelAll(const std::string& text) const {
  std::lock_guard lock(listing_->mutex);
  std::size_t cancelled = 0;
  for (Entry* entry : listing_->entries) {
    if (entry->control.cancel(text)) ++cancelled;
  }
  return cancelled;
}

void RunningJobs::waitUntilNone() const {
  std::unique_lock lock(listing_->mutex);
  // The condition is tested before waiting and after each wake, so an empty list returns at once
  // and a job added meanwhile prolongs the wait.
  listing_->emptied.wait(lock, [this] { return listing_->entries.empty(); });
}

RunningJobs& runningJobs() {
  static RunningJobs jobs;
  return jobs;
}

}  // namespace kelvo::media
