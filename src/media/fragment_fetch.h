#pragma once
// Fetches a stream's fragments (an HLS playlist's or a DASH representation's)
// one after another into one file: a transport stream's fragments, or an
// initialisation section and its fMP4 or WebM fragments, make one playable
// file when laid end to end. A record beside the file says which list it
// belongs to and how many fragments are in; a later start for the same list
// goes on after them, and takes the fragments that had come ahead of them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "media/fragment_list.h"
#include "media/segmented_fetch.h"

namespace kelvo::media {

struct FragmentSettings {
  std::string playlistUrl;  // the address of the playlist or manifest, as asked for
  long stallSeconds = 0;    // a fragment this long below one byte a second ends the fetch
  RetryDelays retryDelays;  // a dropped fragment is asked for again after each of these
  std::stop_token stop;
  std::vector<std::string> headers = {};
  // Fragments ahead of the one being written come over connections - 1 more
  // connections meanwhile (fragment_look_ahead.h); 1: one after another.
  int connections = 1;
  // Told the share of the playlist's time in the file (0 to 1) and the bytes in it, as they grow.
  std::function<void(double share, std::int64_t bytes)> progress = {};
};

// "<path>.fragments"
std::string fragmentRecordPathOf(const std::string& path);
// "<path>.ahead": fragments fetched ahead of the file when its fetch ended, for the next start.
std::string fragmentsAheadPathOf(const std::string& path);

// Fills the file at `path` with the playlist's fragments, after those a
// record for the same playlist and fragments says are there already. The
// outcome reads as a ranged fetch's: `refused` for a fragment answered with a
// status that is not 2xx (and no server trouble), `failed` once a fragment
// still drops after every wait or falls silent (`timedOut`). Only a refused
// fetch removes the file and its record.
FetchOutcome fetchFragments(const std::string& path, const FragmentList& playlist,
                            const FragmentSettings& settings);

}  // namespace kelvo::media
