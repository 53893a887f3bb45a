#pragma once

#include <string_view>

namespace app {

// One file of the interface bundle, embedded in the executable at build time.
struct Asset {
  std::string_view path;  // relative to the bundle root, e.g. "index.html", "assets/index-3f2a.js"
  std::string_view mime;
  std::string_view body;
};

// The embedded file at `path` (no leading slash), or nullptr.
const Asset* find_asset(std::string_view path);

// Content type for a file name, by extension.
std::string_view mime_type_for(std::string_view path);

}  // namespace app
