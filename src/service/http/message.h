#pragma once
// A request as the routes see it (fields already read) and their answer.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/envelope.h"
#include "service/json_text.h"
#include "service/http/form.h"
#include "util/fd.h"

namespace kelvo::service::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target without its query, not decoded
  std::string target;  // as sent
  FormFields query;
  FormFields form;     // the body's fields (urlencoded or multipart)
  std::string authorization;
  std::string origin;
  std::string range;   // the Range header, "" when none
  std::string peer;    // the address the connection comes from
  // The client's address, the one every per-address limit counts: the peer,
  // or the client a trusted proxy forwards for.
  std::string client;

  // A field from the body, else from the query; "" when neither has it.
  std::string field(std::string_view name) const {
    if (auto value = form.first(name)) return *value;
    if (auto value = query.first(name)) return *value;
    return {};
  }
  // The token of "authorization: Bearer TOKEN"; "" when there is none.
  std::string bearerToken() const {
    static constexpr std::string_view prefix = "bearer ";
    if (authorization.size() <= prefix.size()) return {};
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(authorization[i])) != prefix[i]) return {};
    }
    std::string token = authorization.substr(prefix.size());
    while (!token.empty() && token.front() == ' ') token.erase(token.begin());
    while (!token.empty() && token.back() == ' ') token.pop_back();
    return token;
  }
  // "cn" or "en" from the `lang` field (the page's first `lang` wins).
  std::string lang() const { return field("lang") == "cn" ? "cn" : "en"; }
};

// `length` bytes of an open file from `offset`, sent instead of `body`.
struct FileBody {
  util::UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// How long a handler keeps its thread: `waits` for one that waits on another
// program or host (a parse, a fetch, a code sent out), so the server can keep
// those from holding up the operations answered from the store.
// `fetches` is for the covers and subtitles anyone may ask for: a pool of their
// own, so a slow source cannot hold up sign-in and parses. `passwords` is for
// sign-in, sign-up and reset, which wait for a password hash (64 MiB and a
// noticeable time each): neither a crowd of guesses nor a crowd of parses
// holds up the other.
enum class Pace { quick, waits, fetches, passwords };

struct Response {
  unsigned status = 200;
  std::string contentType = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<FileBody> file;

  static Response json(const Envelope& envelope, unsigned status = 200) {
    return {status, "application/json; charset=utf-8", envelope.text(), {}, std::nullopt};
  }
  static Response text(std::string body, unsigned status = 200) {
    return {status, "text/plain; charset=utf-8", std::move(body), {}, std::nullopt};
  }
  static Response html(std::string body, unsigned status = 200) {
    return {status, "text/html; charset=utf-8", std::move(body), {}, std::nullopt};
  }
  static Response redirect(const std::string& location) {
    Response r{302, "text/plain; charset=utf-8", "", {}, std::nullopt};
    r.headers.emplace_back("Location", location);
    return r;
  }
};

}  // namespace kelvo::service::http
