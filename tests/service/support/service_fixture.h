#pragma once
// A real service on 127.0.0.1 with its own database, a clock the test moves,
// and stand-ins on 127.0.0.1 for the SMS provider and an OAuth provider. The
// database is a SQLite file, or a fresh PostgreSQL database when the test
// program runs with KELVO_TEST_SERVICE_BACKEND=postgres (ctest runs the HTTP
// tests both ways).
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "service/service.h"
#include "service/store/open_store.h"
#include "service/support/service_requests.h"
#include "service/support/test_database.h"
#include "support/temp_dir.h"

namespace kelvo::testing {

// A small HTTP server on 127.0.0.1 run on its own thread for one test.
class StandIn {
 public:
  StandIn() = default;
  ~StandIn() { stop(); }
  httplib::Server& server() { return server_; }
  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Takes the SMS provider's part: keeps the last code sent to each number, and
// answers with the status the test sets (a provider's error, say).
class SmsStandIn {
 public:
  SmsStandIn() {
    standIn_.server().Post("/sms", [this](const httplib::Request& req, httplib::Response& res) {
      const auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_object() && body.contains("mobile") && body.contains("code")) {
        const std::lock_guard lock(mutex_);
        codes_[body["mobile"].get<std::string>()] = body["code"].get<std::string>();
        ++sent_;
      }
      res.status = status_.load();
      res.set_content(res.status < 300 ? "{}" : R"({"error":"the provider refused the message"})", "application/json");
    });
    standIn_.start();
  }
  void answerWith(int status) { status_ = status; }
  std::string url() const { return standIn_.base() + "/sms"; }
  std::string codeFor(const std::string& mobile) const {
    const std::lock_guard lock(mutex_);
    const auto it = codes_.find(mobile);
    return it == codes_.end() ? std::string() : it->second;
  }
  int sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  StandIn standIn_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> codes_;
  int sent_ = 0;
  std::atomic<int> status_{200};
};

class ServiceFixture {
 public:
  explicit ServiceFixture(const std::function<void(service::ServiceOptions&)>& adjust = {}) {
    if (backendUnderTest() == Backend::Postgres) {
      database_ = TestDatabase::make(Backend::Postgres);
      if (!database_) throw std::runtime_error(postgresSkipReason());
      options_.database = database_->url();
    } else {
      options_.database = (dir_ / "service.db").string();
    }
    options_.clock = [this] { return now_.load(); };
    options_.delivery.smsWebhook = sms_.url();
    if (adjust) adjust(options_);
  }
  // A parse in place of the service's yt-dlp; before start().
  void parseWith(service::parse::ParseFunction parse) { standIns_.parse = std::move(parse); }
  // Builds the service as the program and kelvo-service do, and serves.
  void start() { service_ = std::make_unique<service::Service>(options_, standIns_); }
  ~ServiceFixture() { service_.reset(); }
  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  // The store the HTTP tests run on; see the file's head.
  static Backend backendUnderTest() {
    const char* chosen = std::getenv("KELVO_TEST_SERVICE_BACKEND");
    return chosen && std::string(chosen) == "postgres" ? Backend::Postgres : Backend::Sqlite;
  }

  service::Service& service() { return *service_; }
  // The service's database, reached directly as a test does (its own connection).
  service::store::Store& store() {
    if (!store_) store_ = service::store::openStore(options_.database);
    return *store_;
  }
  // The customer a sign-in token stands for, as the page learns it.
  std::optional<service::CustomerId> customerOf(const std::string& token) const {
    const Reply info = get("/client/customer/get/info", token);
    if (info.state() != 0) return std::nullopt;
    return info.message()["id"].get<service::CustomerId>();
  }
  SmsStandIn& sms() { return sms_; }
  const TempDir& dir() const { return dir_; }
  void advance(std::int64_t seconds) { now_ += seconds; }
  std::int64_t now() const { return now_.load(); }
  int port() const { return service_->port(); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", service_->port());
    c.set_read_timeout(60, 0);
    return c;
  }

  static Reply convert(const httplib::Result& result) { return replyOf(result); }

  // A multipart POST, as the page sends it: the fields, then lang and app.
  Reply post(const std::string& path, const Fields& fields, const std::string& token = "",
             const httplib::Headers& extra = {}) const {
    Fields all = fields;
    all.insert(all.end(), {{"lang", "en"}, {"app", "1024"}});
    return postForm(port(), api(path), all, token, extra);
  }

  Reply get(const std::string& path, const std::string& token = "", const httplib::Headers& extra = {}) const {
    const std::string target = api(path) + (path.find('?') == std::string::npos ? "?" : "&") + "app=1024&lang=en";
    return getFrom(port(), target, token, extra);
  }

  static std::string api(const std::string& path) {
    return path.starts_with("/client/") ? std::string(service::kApiPath) + path : path;
  }

  // Sends a code to the number and answers it.
  std::string codeFor(const std::string& mobile) {
    const Reply sent = post("/client/customer/send/sms/code", {{"mobile", mobile}, {"cid", "123456789012345678"}});
    if (sent.state() != 0) throw std::runtime_error("code not sent: " + sent.body);
    return sms_.codeFor(mobile);
  }

  // A new account by mobile number; answers its token.
  std::string signUp(const std::string& mobile, const std::string& password = "abc123") {
    const std::string code = codeFor(mobile);
    const Reply reply = post("/client/customer/signup", {{"mobile", mobile},
                                                         {"code", code},
                                                         {"password", password},
                                                         {"terms", "true"},
                                                         {"cid", "123456789012345678"},
                                                         {"lang", "cn"}});
    if (reply.state() != 0) throw std::runtime_error("sign-up refused: " + reply.body);
    return reply.message()["token"].get<std::string>();
  }

 private:
  TempDir dir_;
  std::unique_ptr<TestDatabase> database_;  // PostgreSQL only
  std::atomic<std::int64_t> now_{1'800'000'000};
  SmsStandIn sms_;
  service::ServiceOptions options_;
  service::StandIns standIns_;
  std::unique_ptr<service::store::Store> store_;
  std::unique_ptr<service::Service> service_;
};

// A code that is not `code`: a guess that must miss.
inline std::string wrong(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

}  // namespace kelvo::testing
