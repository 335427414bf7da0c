/*
 * Answers a GET path with a file from the asset set and its content type. lookup first turns the
 * path into a file name: the root and the page's routes become index.html, and other paths are
 * normalised and refused if they come out empty or start with "..". The name is then looked up
 * under the root directory, and that name, not the requested path, decides the content type.
 */
#include "server/page_files.h"

#include <array>
#include <filesystem>
#include <utility>

namespace kelvo::server {
namespace {

// Routes of the page that a reload or the sign-in return may land on.
constexpr std::array<std::string_view, 7> kPageRoutes = {
    "/login", "/register", "/forgot", "/google", "/setting", "/history", "/convert"};

// The size check comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix.
bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string contentTypeFor(const std::string& name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"}, {".ttf", "font/ttf"}, {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
  };
  // Matching minds letter case, so "LOGO.PNG" gets the fallback type.
  for (const auto& [suffix, type] : kTypes) {
    if (endsWith(name, suffix)) return std::string(type);
  }
  return "application/octet-stream";
}

PageFiles::PageFiles(const assets::AssetSet& assets, std::string root) : assets_(assets), root_(std::move(root)) {}

std::optional<PageFile> PageFiles::lookup(const std::string& path) const {
  std::string name;
  if (path == "/") {
    name = "index.html";
  } else {
    for (const auto route : kPageRoutes) {
      if (path == route || path == std::string(route) + "/") name = "index.html";
    }
  }
  if (name.empty()) {
    // "/css/../app.js" becomes "app.js"; "/../x" comes out as "../x" and is refused below.
    const std::string cleaned =
        std::filesystem::path(path.substr(path.starts_with('/') ? 1 : 0)).lexically_normal().generic_string();
    if (cleaned.empty() || cleaned == "." || cleaned.starts_with("..")) return std::nullopt;
    name = cleaned;
  }
  const auto body = assets_.file(root_ + "/" + name);
  if (!body) return std::nullopt;
  return PageFile{*body, contentTypeFor(name)};
}

}  // namespace kelvo::server
