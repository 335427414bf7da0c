/*
 * Sorts events into replaceable progress and those that must be delivered, by looking inside their
 * single text item.
 */
#include "events/superseded.h"

namespace kelvo::events {
namespace {

using nlohmann::json;

std::string textField(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::string progressKey(const std::string& name, const json& items) {
  if (!items.is_array() || items.size() != 1 || !items[0].is_string()) return "";
  // With exceptions off, invalid JSON gives a discarded value, which is not an object and so
  // yields "".
  const json payload = json::parse(items[0].get_ref<const std::string&>(), nullptr, false);
  if (!payload.is_object()) return "";
  // The parts are joined with a byte that JSON text never holds unescaped.
  static constexpr char kJoin = '\0';

  const auto method = payload.find("method");
  // A payload with a method is never tried as an update, even when it gets no key.
  if (method != payload.end()) {
    if (*method != "progress" || !payload.contains("jobId")) return "";
    return name + kJoin + textField(payload, "jobId") + kJoin + textField(payload, "key");
  }
  const auto version = payload.find("version");
  const auto percent = payload.find("data");
  if (version == payload.end() || !version->is_string() || percent == payload.end() || !percent->is_number()) {
    return "";
  }
  const double value = percent->get<double>();
  // 99.5 still gets a key; 100 and -1 do not, so an outcome is never superseded.
  if (value < 0 || value >= 100) return "";
  return name + kJoin + version->get<std::string>();
}

}  // namespace kelvo::events
