#pragma once
// The status page's files (res/web/), compiled into the program by
// cmake/embed_files.cmake: no file is read from disk at run time.
//
// Thread rule: immutable data and pure functions; any thread.

#include <span>
#include <string_view>

namespace quorvane::web {

struct EmbeddedFile {
  const char* path;        // "/index.html", "/vendor/x.js": relative to res/web, with a leading '/'
  std::string_view bytes;  // the file's contents
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();
// The file with exactly this path, or null.
const EmbeddedFile* FindEmbeddedFile(std::string_view path);
// The Content-Type for a path, by its extension (application/octet-stream
// when unknown; text types say charset=utf-8).
std::string_view ContentTypeFor(std::string_view path);

}  // namespace quorvane::web
