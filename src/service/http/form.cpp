/*
 * Reads form fields from urlencoded text or a multipart body into one ordered list. parseBody
 * picks the parser from the content type; parseMultipart uses headerParameter twice, for the
 * boundary in the content type and for the name in each part's Content-Disposition. Malformed
 * input refuses the whole text, so fields read before the error are not returned. Values are
 * copied out, so the result does not depend on the input staying alive.
 */
#include "service/http/form.h"

#include <algorithm>
#include <cctype>

#include "util/form_text.h"

namespace kelvo::service::http {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 127 may become.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The value of `key` among the ";"-separated parameters of a header value
// (after its first item), quoted ("a b", with backslash escapes) or bare;
// nullopt when absent or when a quote is not closed.
std::optional<std::string> headerParameter(std::string_view value, std::string_view key) {
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
    const size_t equals = value.find('=', pos);
    const size_t semicolon = value.find(';', pos);
    // A parameter without "=" is skipped: in "x; flag; name=a" the next ";" comes before the "=",
    // so the scan moves on to name.
    if (equals == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < equals)) {
      pos = semicolon;
      continue;
    }
    const std::string name = lower(trim(value.substr(pos, equals - pos)));
    size_t i = equals + 1;
    std::string parsed;
    if (i < value.size() && value[i] == '"') {
      bool closed = false;
      for (++i; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          // The backslash is dropped and the character after it kept, so an escaped quote does not
          // end the value.
          parsed += value[++i];
        } else if (value[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          parsed += value[i];
        }
      }
      if (!closed) return std::nullopt;
      // Searching from behind the closing quote keeps a ";" inside the quotes from splitting the
      // value. Text between the quote and the next ";" is ignored.
      pos = value.find(';', i);
    } else {
      const size_t end = value.find(';', i);
      parsed = std::string(trim(value.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
      pos = end;
    }
    // Names are lowercased before this test, so key must be given in lower case.
    if (name == key) return parsed;
  }
  return std::nullopt;
}

}  // namespace

// A field present with an empty value is returned as "", not nullopt, so in Request::field an
// empty body field still wins over the query.
std::optional<std::string> FormFields::first(std::string_view name) const {
  for (const auto& [key, value] : items_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// The other fields go behind the present ones, so first prefers what was already here.
void FormFields::append(const FormFields& other) {
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
}

FormResult parseUrlEncoded(std::string_view text) {
  FormFields fields;
  size_t start = 0;
  // Each round moves start past the "&", or to size() + 1 after the last pair, which ends the
  // loop. Empty text yields one empty pair, which is skipped.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      const size_t equals = pair.find('=');
      const auto name = util::formUnescape(pair.substr(0, equals));
      // Only the first "=" splits: "a=b=c" gives the value "b=c", and "a" alone gives an empty
      // one. Splitting comes before unescaping, so an escaped "&" or "=" stays part of its field.
      const auto value =
          util::formUnescape(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
      if (!name || !value) {
        return refuse(texts::brokenEscape);
      }
      fields.add(*name, *value);
    }
    start = end + 1;
  }
  return fields;
}

FormResult parseMultipart(std::string_view contentType, std::string_view body) {
  FormFields fields;
  const auto boundary = headerParameter(contentType, "boundary");
  // An empty boundary would turn every "--" at a line start into a delimiter.
  if (!boundary || boundary->empty() || boundary->size() > 200) {
    return refuse(texts::noBoundary);
  }
  const std::string delimiter = "--" + *boundary;
  // The first delimiter may open the body or follow a preamble line.
  size_t pos;
  if (body.substr(0, delimiter.size()) == delimiter) {
    pos = delimiter.size();
  } else {
    pos = body.find("\r\n" + delimiter);
    if (pos == std::string_view::npos) {
      return refuse(texts::noFirstBoundary);
    }
    pos += 2 + delimiter.size();
  }
  // The line break before a delimiter belongs to the delimiter, so it is not counted as part of
  // the value.
  const std::string nextDelimiter = "\r\n" + delimiter;
  while (true) {
    // At the top of each round pos stands just behind a delimiter and so at most at the end of the
    // body, where substr gives an empty view instead of throwing.
    if (body.substr(pos, 2) == "--") return fields;  // closing delimiter
    // Transport padding may follow a delimiter before its line end.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") {
      return refuse(texts::boundaryWithoutLineEnd);
    }
    pos += 2;
    const size_t headersEnd = body.find("\r\n\r\n", pos);
    const size_t partEnd = body.find(nextDelimiter, pos);
    if (partEnd == std::string_view::npos) {
      return refuse(texts::noClosingBoundary);
    }
    std::optional<std::string> name;
    size_t contentStart;
    if (body.substr(pos, 2) == "\r\n") {
      // Such a part has no name either, so the name check below refuses it.
      contentStart = pos + 2;  // a part without headers
    } else {
      // A blank line found beyond partEnd belongs to a later part, so this one's headers have no
      // end.
      if (headersEnd == std::string_view::npos || headersEnd > partEnd) {
        return refuse(texts::partHeadersUnended);
      }
      std::string_view headers = body.substr(pos, headersEnd - pos);
      while (!headers.empty()) {
        const size_t lineEnd = headers.find("\r\n");
        const std::string_view line = headers.substr(0, lineEnd);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
          return refuse(texts::partHeaderWithoutColon);
        }
        // Other headers, such as Content-Type, need a colon but are otherwise ignored.
        if (lower(trim(line.substr(0, colon))) == "content-disposition") {
          const std::string_view value = trim(line.substr(colon + 1));
          if (lower(value.substr(0, 9)) != "form-data") {
            return refuse(texts::partNotFormData);
          }
          name = headerParameter(value, "name");
          if (!name) {
            return refuse(texts::partNameBroken);
          }
        }
        // The last header line has no line break, because headers was cut just before the blank
        // line.
        if (lineEnd == std::string_view::npos) break;
        headers.remove_prefix(lineEnd + 2);
      }
      contentStart = headersEnd + 4;
    }
    if (!name) {
      return refuse(texts::partWithoutName);
    }
    fields.add(std::move(*name), std::string(body.substr(contentStart, partEnd - contentStart)));
    pos = partEnd + nextDelimiter.size();
  }
}

FormResult parseBody(std::string_view contentType, std::string_view body) {
  const std::string type = lower(trim(contentType.substr(0, contentType.find(';'))));
  // The whole header goes on, not the trimmed type, because the boundary stands behind the ";".
  if (type == "multipart/form-data") return parseMultipart(contentType, body);
  if (type == "application/x-www-form-urlencoded") return parseUrlEncoded(body);
  return FormFields();
}

}  // namespace kelvo::service::http
