#pragma once
// Form fields of a request: the query, an urlencoded body or a multipart body.
// Field order and repeated names are kept (the page sends `lang` twice).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/result.h"

namespace kelvo::service::http {

class FormFields {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // The first value under `name`.
  std::optional<std::string> first(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  void append(const FormFields& other);

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// The fields, or refused with what is malformed in the input.
using FormResult = Result<FormFields>;

// a=1&b=two (query strings and application/x-www-form-urlencoded bodies).
FormResult parseUrlEncoded(std::string_view text);
// multipart/form-data; `contentType` is the whole header value (it names the boundary).
// A file part becomes a field holding the file's bytes.
FormResult parseMultipart(std::string_view contentType, std::string_view body);
// The body of a request by its content type; an empty or unknown type yields no fields.
FormResult parseBody(std::string_view contentType, std::string_view body);

}  // namespace kelvo::service::http
