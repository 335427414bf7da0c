// Placeholder until the self-update lands.
#include "update/self_update.h"

namespace kelvo::update {
void StartUpdate() {}
}  // namespace kelvo::update
