/*
 * Carries one accepted connection from its admission verdict to the closing of its socket. Each
 * request's head is read and checked first, and only one that passes goes to httplib's
 * process_request(), which reads the same bytes again through the stream. A failed check sends a
 * short answer and leaves the loop, so the socket is closed at one place.
 */
#include "server/gated_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "server/admission.h"

namespace kelvo::server {
namespace {

using std::chrono::milliseconds;

milliseconds toMilliseconds(time_t seconds, time_t microseconds) {
  return milliseconds(seconds * 1000 + microseconds / 1000);
}

constexpr const char* kBusy = "the server is busy";

}  // namespace

GatedServer::GatedServer(HeadLimits limits, std::size_t maxBody) : limits_(limits), maxBody_(maxBody) {
  set_payload_max_length(maxBody);
}

bool GatedServer::process_and_close_socket(socket_t sock) {
  // One stream serves the whole loop, since it may hold bytes of the next request.
  ConnectionStream stream(sock, toMilliseconds(read_timeout_sec_, read_timeout_usec_),
                          toMilliseconds(write_timeout_sec_, write_timeout_usec_));
  const Admission admission = currentAdmission();
  bool served = false;
  if (admission == Admission::refused) {
    stream.answerAndClose(503, "Service Unavailable", kBusy);
  } else {
    const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    // left reaches 1 on the last request allowed, and process_request() is then told to close the
    // connection.
    for (std::size_t left = keep_alive_max_count_;
         left > 0 && stream.awaitRequest(milliseconds(keep_alive_timeout_sec_ * 1000), stopping); --left) {
      const auto head = stream.readHead(limits_);
      if (head == ConnectionStream::Head::ended) break;
      if (head == ConnectionStream::Head::tooLarge) {
        stream.answerAndClose(431, "Request Header Fields Too Large", "the request head is too large");
        break;
      }
      if (head == ConnectionStream::Head::tooSlow) {
        stream.answerAndClose(408, "Request Timeout", "the request head did not arrive in time");
        break;
      }
      const httplib::Headers& headers = stream.headers();
      // Checked for each request, not just the first; with no ownPage_ set, the answer is 503.
      if (admission == Admission::ownPageOnly && !(ownPage_ && ownPage_(headers))) {
        stream.answerAndClose(503, "Service Unavailable", kBusy);
        break;
      }
      // Our page sends its bodies with their length; a body of unknown length
      // could only be cut off after it was read.
      if (headers.find("Transfer-Encoding") != headers.end()) {
        // Without a Content-Length, declaredBody() is 0, so neither the size check below nor
        // bodyLeftUnread() would notice such a body.
        stream.answerAndClose(411, "Length Required", "a request body needs its length");
        break;
      }
      // A length of exactly maxBody_ passes. An unreadable Content-Length was stored as the
      // largest size_t, so it is refused here.
      if (stream.declaredBody() > maxBody_) {
        stream.answerAndClose(413, "Payload Too Large", "the request body is too large");
        break;
      }
      bool connectionClosed = false;
      served = process_request(stream, left == 1, connectionClosed, nullptr);
      // A body left unread (a request refused before its body) is not a next request.
      if (!served || connectionClosed || stream.bodyLeftUnread()) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace kelvo::server
