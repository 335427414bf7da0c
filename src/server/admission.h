#pragma once
// How a connection was let in, decided on the accepting thread (in order of
// arrival) and read by the connection's own thread.
#include <cstddef>

namespace kelvo::server {

enum class Admission {
  open,         // under the cap: served as usual
  ownPageOnly,  // over the cap: served only for requests that carry our page's session
  refused,      // no thread could be made for it: answered 503 on the accepting thread
};

// Connections served as usual at once. Our page opens a handful (a browser
// keeps six per host, plus the event stream and the player's ranges), so these
// are for everyone else; the page is still served past them.
inline constexpr std::size_t kOpenConnections = 64;

Admission currentAdmission();

// Sets the admission of the connection handled on this thread for its life.
class AdmissionScope {
 public:
  explicit AdmissionScope(Admission admission);
  ~AdmissionScope();
  AdmissionScope(const AdmissionScope&) = delete;
  AdmissionScope& operator=(const AdmissionScope&) = delete;

 private:
  Admission previous_;
};

}  // namespace kelvo::server
