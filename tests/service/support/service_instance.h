#pragma once
// One kelvo-service process for a test, as a deployment runs it: its address
// read from its output, requests sent the way the page sends them, and
// accounts made with the verification codes it prints.
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/parse/link_signer.h"
#include "service/support/program_output.h"
#include "service/support/service_fixture.h"
#include "service/support/service_requests.h"
#include "support/temp_dir.h"

namespace kelvo::testing {

class Instance {
 public:
  Instance(const std::string& database, const TempDir& dir, const std::vector<std::string>& extra = {})
      : output_(KELVO_SERVICE_BINARY, arguments(database, extra), {{"PATH", "/usr/local/bin:/usr/bin:/bin"}},
                dir.path().string()) {
    const auto port = output_.await("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    if (!port) throw std::runtime_error("the service did not start: " + output_.text());
    port_ = std::stoi(*port);
  }

  Reply post(const std::string& path, const Fields& fields, const std::string& token = "") const {
    return postForm(port_, "/api/v1" + path, fields, token);
  }
  // `path` under the API when it starts with /client/, else at the root.
  Reply get(const std::string& path, const std::string& token = "") const {
    return getFrom(port_, path.starts_with("/client/") ? "/api/v1" + path : path, token);
  }

  // A new account for the address, signed up with the code this instance
  // prints; its token. Throws when any step is refused.
  std::string signUp(const std::string& email, const std::string& password = "pa55word") {
    const std::size_t before = output_.size();
    const Reply sent = post("/client/customer/send/mail/code", {{"email", email}});
    if (sent.state() != 0) throw std::runtime_error("no code for " + email + ": " + sent.body);
    const std::string pattern = "Verification code for " + std::regex_replace(email, std::regex(R"([.+])"), R"(\$&)") +
                                ": ([0-9]{6})";
    const auto code = output_.await(pattern, before);
    if (!code) throw std::runtime_error("no code printed for " + email + ": " + output_.text());
    const Reply made = post("/client/customer/signup",
                            {{"email", email}, {"code", *code}, {"password", password}, {"terms", "true"}});
    if (made.state() != 0) throw std::runtime_error("sign-up refused for " + email + ": " + made.body);
    return made.message()["token"].get<std::string>();
  }

  // `signer` as a parse on this service uses it for the token's customer:
  // merge links it signs are that customer's, for an hour.
  service::parse::LinkSigner signerFor(const std::string& token, const service::parse::LinkSigner& signer) {
    const Reply info = get("/client/customer/get/info", token);
    if (info.state() != 0) throw std::runtime_error("no customer for the token: " + info.body);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    return signer.scoped({info.message()["id"].get<std::int64_t>(), now + 3600});
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  ProgramOutput& output() { return output_; }

 private:
  static std::vector<std::string> arguments(const std::string& database, const std::vector<std::string>& extra) {
    std::vector<std::string> all{"--listen", "127.0.0.1:0", "--database", database};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  ProgramOutput output_;
  int port_ = 0;
};

}  // namespace kelvo::testing
