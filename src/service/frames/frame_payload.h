#pragma once
// The text a frame travels as on the database's notification channel: the
// customer, the row that keeps the frame (so a listener that was away can
// read what it missed) and the frame itself when it fits in a notification.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/ids.h"

namespace kelvo::service::frames {

// PostgreSQL refuses a notification payload of 8000 bytes or more.
inline constexpr std::size_t kNotificationPayloadLimit = 7999;

struct HeardFrame {
  CustomerId customer = 0;
  std::optional<std::string> frame;  // carried whole
  std::int64_t row = 0;              // the id of the row holding it; 0: none
};

// "<customer>:<frame>"
std::string carriedPayload(CustomerId customer, std::string_view frameJson);
// "<customer>@<row id>"
std::string storedPayload(CustomerId customer, std::int64_t row);
// "<customer>@<row id>:<frame>"
std::string keptPayload(CustomerId customer, std::int64_t row, std::string_view frameJson);
// Any form back; nothing for any other text.
std::optional<HeardFrame> readPayload(std::string_view payload);

}  // namespace kelvo::service::frames
