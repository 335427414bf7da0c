#pragma once
// Requests to a service on 127.0.0.1 the way the page sends them (forms as
// multipart bodies, the sign-in token as a bearer), and their answers, for the
// service in this process and a kelvo-service process alike.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace kelvo::testing {

struct Reply {
  int status = 0;  // 0: no answer
  std::string body;
  nlohmann::json json;  // null when the body is not JSON
  std::map<std::string, std::string> headers;
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  int state() const { return json.is_object() && json.contains("state") ? json["state"].get<int>() : -1; }
  const nlohmann::json& message() const { return json["message"]; }
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A text as a query value, the way the page writes base64 into one: only the
// characters base64 uses that a query would misread are escaped.
inline std::string queryEscaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

inline Reply replyOf(const httplib::Result& result) {
  Reply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.body = result->body;
  reply.json = nlohmann::json::parse(result->body, nullptr, false);
  if (reply.json.is_discarded()) reply.json = nullptr;
  for (const auto& [k, v] : result->headers) reply.headers[k] = v;
  return reply;
}

inline httplib::Client serviceClient(int port) {
  httplib::Client c("127.0.0.1", port);
  // Many clients at once queue behind password hashing: a slow answer is
  // still an answer, only a hang is a failure.
  c.set_read_timeout(120, 0);
  c.set_write_timeout(120, 0);
  c.set_connection_timeout(30, 0);
  return c;
}

inline httplib::Headers withToken(httplib::Headers headers, const std::string& token) {
  if (!token.empty()) headers.emplace("authorization", "Bearer " + token);
  return headers;
}

// The fields as one multipart POST to `target`, in their order.
inline Reply postForm(int port, const std::string& target, const Fields& fields, const std::string& token = "",
                      const httplib::Headers& extra = {}) {
  httplib::MultipartFormDataItems items;
  for (const auto& [name, value] : fields) items.push_back({name, value, "", ""});
  auto client = serviceClient(port);
  return replyOf(client.Post(target.c_str(), withToken(extra, token), items));
}

inline Reply getFrom(int port, const std::string& target, const std::string& token = "",
                     const httplib::Headers& extra = {}) {
  auto client = serviceClient(port);
  return replyOf(client.Get(target.c_str(), withToken(extra, token)));
}

}  // namespace kelvo::testing
