#pragma once
// The service: store, accounts, history and the HTTP routes over them.
// Other parts (parse, merge, files, subtitles, covers, notifications) are
// handed in through the setters below before `start`.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "service/accounts/accounts.h"
#include "service/accounts/oauth.h"
#include "service/accounts/password_gate.h"
#include "service/envelope.h"
#include "service/ids.h"
#include "service/history/history.h"
#include "service/http/router.h"
#include "service/http/server.h"
#include "service/limits/attempt_counter.h"
#include "service/limits/at_once.h"
#include "service/limits/rate_limiter.h"
#include "service/options.h"
#include "service/store/store.h"

namespace kelvo::service {

// Parses a link for the customer into the page's parse result (`message`),
// or a refusal in the request's language.
using ParseFunction = std::function<Envelope(CustomerId customer, const std::string& url, const std::string& lang)>;

// Handlers of the routes outside the API path; each unset one answers 404.
struct OuterRoutes {
  http::Handler videoMerge;  // GET /video_merge?...&params=...&mode=WEBSOCKET&jobId=...&quality=...
  http::Handler files;       // GET /files/<name>
  http::Handler subtitle;    // GET /video_parse/download/vtt?url=<base64>
  http::Handler cover;       // GET /dimg?url=<base64>
};

class Service {
 public:
  explicit Service(ServiceOptions options);  // opens the store; throws std::runtime_error
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void setParse(ParseFunction parse);
  void setOuterRoutes(OuterRoutes routes);
  void setUpgradeHandler(http::UpgradeHandler handler);

  // Binds and serves; "" or why not.
  std::string start();
  void stop();
  int port() const;
  // http://<listen address>:<port>, or the public base when one is set.
  std::string publicBase() const;
  void allowPageOrigins(std::vector<std::string> origins);

  // The customer of a request's bearer token, or the re-sign-in refusal.
  std::variant<CustomerId, Envelope> customerOf(const http::Request& request);
  // Counts one parse or merge of the customer; false when it is over the
  // per-minute limit.
  bool admit(CustomerId customer, limits::Kind kind) { return limiter_->admit(customer, kind); }
  // For the notification hub.
  std::function<std::optional<CustomerId>(const std::string& token)> tokenResolver();

  store::Store& store() { return *store_; }
  const ServiceOptions& options() const { return options_; }

 private:
  http::Response route(const http::Request& request);
  bool admitSignInStart(const http::Request& request);
  http::Server& server();  // made on first use
  void addRoutes();

  ServiceOptions options_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<accounts::CodeDelivery> delivery_;
  std::unique_ptr<accounts::PasswordGate> passwords_;
  std::unique_ptr<limits::AttemptCounter> attempts_;
  std::unique_ptr<accounts::Accounts> accounts_;
  std::unique_ptr<history::History> history_;
  std::unique_ptr<limits::RateLimiter> limiter_;
  std::unique_ptr<limits::AtOnce> parsesAtOnce_;
  std::unique_ptr<accounts::OAuthSignIn> google_;
  std::unique_ptr<accounts::OAuthSignIn> wechat_;
  std::shared_ptr<http::AccessRules> access_;
  http::Router router_;
  ParseFunction parse_;
  OuterRoutes outer_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kelvo::service
