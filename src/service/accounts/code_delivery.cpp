/*
 * Brings a verification code to a person by mail through libcurl's SMTP or by a JSON post to an
 * SMS webhook. ConfiguredDelivery picks the way for each channel and prints the code on the
 * console when that channel has no address configured. The helpers share one convention: an empty
 * string means delivered, anything else is the reason, which send writes to the log while the
 * caller gets only a general refusal.
 */
#include "service/accounts/code_delivery.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "net/http_client.h"
#include "service/json_text.h"

namespace kelvo::service::accounts {
namespace {

// The ten minutes are fixed text that matches the default codeSeconds of 600 in AccountRules;
// change the two together.
std::string messageText(const std::string& code) {
  return "Your kelvo verification code is " + code + ". It is valid for 10 minutes.";
}

std::string printCode(const std::string& address, const std::string& code) {
  log::console(codeConsoleLine(address, code));
  return {};
}

struct MailSource {
  std::string text;
  size_t offset = 0;
};

// libcurl calls this until it returns 0, which ends the mail. A text of 150 bytes read through a
// 100-byte buffer goes out as 100, 50 and then 0; the offset never passes the end, so the
// subtraction cannot wrap.
size_t readMail(char* buffer, size_t size, size_t count, void* user) {
  auto& source = *static_cast<MailSource*>(user);
  const size_t n = std::min(size * count, source.text.size() - source.offset);
  std::memcpy(buffer, source.text.data() + source.offset, n);
  source.offset += n;
  return n;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string sendMail(const DeliverySettings& s, const std::string& address, const std::string& code) {
  const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return "cannot create an SMTP request";
  CURL* h = handle.get();
  // libcurl keeps the pointers to this list and to source without copying what they point to, so
  // both must live until the transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> recipients(curl_slist_append(nullptr, address.c_str()));
  MailSource source;
  source.text = "From: " + s.smtpFrom + "\r\nTo: " + address +
                "\r\nSubject: Your verification code\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                messageText(code) + "\r\n";
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, s.smtpUrl.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, s.smtpFrom.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_READFUNCTION, readMail);
  curl_easy_setopt(h, CURLOPT_READDATA, &source);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  // Keeps libcurl from using signals for its time-outs, which do not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  if (!s.smtpUser.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, s.smtpUser.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, s.smtpPassword.c_str());
  }
  // Anything but "smtps://" (in any letter case) starts in plain text and
  // must turn to TLS.
  std::string scheme = s.smtpUrl.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "smtps://") {
    // CURLUSESSL_ALL fails the transfer when the server offers no TLS; CURLUSESSL_TRY goes on
    // without it.
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(s.smtpPlainAllowed ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  }
  const CURLcode rc = curl_easy_perform(h);
  // The buffer stays empty when libcurl has no detail to give, so the general text for the result
  // code stands in.
  if (rc != CURLE_OK) return detail[0] ? std::string(detail) : std::string(curl_easy_strerror(rc));
  return {};
}

std::string sendSms(const DeliverySettings& s, const std::string& mobile, const std::string& code) {
  net::GetOptions options;
  options.connectTimeoutSeconds = 10;
  options.stallSeconds = 20;
  options.headers = {"Content-Type: application/json"};
  const nlohmann::json body = {{"mobile", mobile}, {"code", code}, {"text", messageText(code)}};
  std::string reply;
  const net::GetResult result = net::postText(s.smsWebhook, options, jsonText(body), reply);
  if (!result.ok) return result.error;
  // result.ok alone does not settle it: an answer such as 500 has to be turned into a failure
  // here.
  if (result.status < 200 || result.status >= 300) return "the SMS provider answered " + std::to_string(result.status);
  return {};
}

class ConfiguredDelivery final : public CodeDelivery {
 public:
  explicit ConfiguredDelivery(DeliverySettings settings) : settings_(std::move(settings)) {}

  Result<void> send(Channel channel, const std::string& address, const std::string& code) override {
    std::string why;
    if (channel == Channel::mail) {
      why = settings_.smtpUrl.empty() ? printCode(address, code) : sendMail(settings_, address, code);
    } else {
      why = settings_.smsWebhook.empty() ? printCode(address, code) : sendSms(settings_, address, code);
    }
    if (why.empty()) return {};
    log::error("service: a code could not be delivered: " + why);
    return refuse(texts::codeNotSent);
  }

 private:
  DeliverySettings settings_;
};

}  // namespace

std::string codeConsoleLine(const std::string& address, const std::string& code) {
  return "Verification code for " + address + ": " + code;
}

std::unique_ptr<CodeDelivery> makeCodeDelivery(const DeliverySettings& settings) {
  return std::make_unique<ConfiguredDelivery>(settings);
}

}  // namespace kelvo::service::accounts
