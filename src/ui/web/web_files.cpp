/*
 * Looks up the files compiled into the program with a binary search over their path-sorted list,
 * and picks a Content-Type from a path's extension.
 */
#include "ui/web/web_files.hpp"

#include <algorithm>
#include <utility>

namespace quorvane::web {

const EmbeddedFile* FindEmbeddedFile(std::string_view path) {
  const auto files = EmbeddedFiles();
  // lower_bound relies on EmbeddedFiles() being sorted by path; it returns the first entry not
  // less than path.
  const auto it = std::lower_bound(
      files.begin(), files.end(), path,
      [](const EmbeddedFile& file, std::string_view wanted) { return file.path < wanted; });
  // A missing path still yields a position (the next path up), so the exact comparison is what
  // turns it into null.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [extension, type] : kTypes) {
    // The first matching suffix wins, and the match is case-sensitive: "/A.HTML" gets
    // application/octet-stream.
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace quorvane::web
