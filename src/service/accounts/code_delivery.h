#pragma once
// Sends a sign-up or reset code: e-mail by SMTP, a text message through the
// provider's web hook, or, where neither is set up, one console line that a
// person at the machine can read.
#include <memory>
#include <string>

#include "service/result.h"

namespace kelvo::service::accounts {

enum class Channel { sms, mail };

struct DeliverySettings {
  std::string smtpUrl;        // "smtp://host:port" or "smtps://..."; "" prints mail codes
  std::string smtpFrom;       // sender address
  std::string smtpUser;
  std::string smtpPassword;
  // With "smtp://", the server must offer STARTTLS, or no code is sent (the
  // code and the password would cross the network readable); true lets a
  // server without it carry them in plain text.
  bool smtpPlainAllowed = false;
  std::string smsWebhook;     // URL that takes a JSON POST {mobile, code, text}; "" prints SMS codes
};

class CodeDelivery {
 public:
  virtual ~CodeDelivery() = default;
  // Sent, or refused as not sent (why goes to the log, never with the code).
  virtual Result<void> send(Channel channel, const std::string& address, const std::string& code) = 0;
};

// The console line for a code, written whole.
std::string codeConsoleLine(const std::string& address, const std::string& code);

std::unique_ptr<CodeDelivery> makeCodeDelivery(const DeliverySettings& settings);

}  // namespace kelvo::service::accounts
