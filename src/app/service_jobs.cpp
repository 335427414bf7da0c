/*
 * Keeps one process-wide count, atomic so that different threads may set and read it.
 */
#include "app/service_jobs.h"

#include <atomic>

namespace kelvo::app {
namespace {

std::atomic<std::size_t> gServiceJobs{0};

}  // namespace

void setServiceJobs(std::size_t count) { gServiceJobs.store(count); }

std::size_t serviceJobs() { return gServiceJobs.load(); }

}  // namespace kelvo::app
