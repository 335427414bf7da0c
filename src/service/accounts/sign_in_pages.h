#pragma once
// The small HTML answers of the provider sign-in frames.
#include <string>
#include <vector>

#include "service/envelope.h"
#include "service/http/message.h"

namespace kelvo::service::accounts {

// One short paragraph of text.
http::Response shortPage(const std::string& text, unsigned status = 200);

// The WeChat return frame hands the envelope to the page that holds it; only
// the page's own origins can receive it.
http::Response postToPage(const Envelope& envelope, const std::vector<std::string>& origins);

}  // namespace kelvo::service::accounts
