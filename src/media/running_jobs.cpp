#include "media/running_jobs.h"

#include <mutex>
#include <vector>

namespace kelvo::media {

struct RunningJobs::Listing {
  mutable std::mutex mutex;
  std::vector<Entry*> entries;  // an entry removes itself under `mutex` before it goes
};

struct RunningJobs::Entry {
  Entry(std::shared_ptr<Listing> owner, std::string id, std::string quality)
      : listing(std::move(owner)), jobId(std::move(id)), key(std::move(quality)) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() {
    std::lock_guard lock(listing->mutex);
    std::erase(listing->entries, this);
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
  return std::shared_ptr<JobControl>(entry, &entry->control);
}

bool RunningJobs::cancel(const std::string& jobId, const std::string& key, const std::string& text) const {
  std::lock_guard lock(listing_->mutex);
  bool any = false;
  for (Entry* entry : listing_->entries) {
    if (entry->jobId == jobId && entry->key == key && entry->control.cancel(text)) any = true;
  }
  return any;
}

std::size_t RunningJobs::count() const {
  std::lock_guard lock(listing_->mutex);
  return listing_->entries.size();
}

RunningJobs& runningJobs() {
  static RunningJobs jobs;
  return jobs;
}

}  // namespace kelvo::media
