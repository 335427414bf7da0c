#pragma once
// The joins the page waits for on the service. The program runs none of them
// and cannot see them, so the page says how many there are; closing the window
// then asks about them as it asks about the program's own jobs.
#include <cstddef>

namespace kelvo::app {

void setServiceJobs(std::size_t count);
std::size_t serviceJobs();

}  // namespace kelvo::app
