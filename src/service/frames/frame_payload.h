#pragma once
// The text a frame travels as on the database's notification channel: the
// customer and the frame itself, or, for a frame too long for one
// notification, the customer and the row that holds it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/envelope.h"

namespace kelvo::service::frames {

// PostgreSQL refuses a notification payload of 8000 bytes or more.
inline constexpr std::size_t kNotificationPayloadLimit = 7999;

struct HeardFrame {
  CustomerId customer = 0;
  std::optional<std::string> frame;  // carried whole
  std::int64_t row = 0;              // else: the id of the row holding it
};

// "<customer>:<frame>"
std::string carriedPayload(CustomerId customer, std::string_view frameJson);
// "<customer>@<row id>"
std::string storedPayload(CustomerId customer, std::int64_t row);
// Either form back; nothing for any other text.
std::optional<HeardFrame> readPayload(std::string_view payload);

}  // namespace kelvo::service::frames
