#pragma once

namespace kelvo::update {

// One whole update run; returns at once when another run is under way.
void StartUpdate();

}  // namespace kelvo::update
