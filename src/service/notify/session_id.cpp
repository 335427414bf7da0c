/*
 * Builds session ids from a random device kept per thread, so concurrent calls share no state.
 */
#include "service/notify/session_id.h"

#include <random>
#include <string_view>

namespace kelvo::service::notify {

std::string newSessionId() {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  thread_local std::random_device source;  // /dev/urandom on Linux
  std::string id;
  id.reserve(20);
  while (id.size() < 20) {
    // A 32-bit draw gives five 6-bit indexes into the 64 characters, so four draws fill an id.
    auto bits = source();
    for (int i = 0; i < 5 && id.size() < 20; ++i, bits >>= 6) id += kAlphabet[bits & 63U];
  }
  return id;
}

}  // namespace kelvo::service::notify
