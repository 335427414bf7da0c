#pragma once
#include <string>

#include "update/install_layout.h"

namespace kelvo::update {

// Removes what an earlier update leaves beside the bundle of `layout`: the
// script, and the staging and retired folders of an unpack that failed or
// was cut short.
void removeLeftovers(const InstallLayout& layout);

// The same for the running program's own bundle (nothing when the system
// cannot name the running executable).
void removeLeftovers();

}  // namespace kelvo::update
