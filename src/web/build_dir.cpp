/*
 * Brings a relative path to a normal form and looks it up by binary search, which relies on the
 * embedded files being sorted by path. For example, "/a//b/./c/" becomes "a/b/c", while a "." in
 * first place is kept and ".." is treated as an ordinary name.
 */
#include "web/build_dir.h"

#include <algorithm>
#include <string>

namespace zorvane::web {

const EmbeddedFile* find_embedded(std::string_view relative_path) {
  std::string normal;
  normal.reserve(relative_path.size());
  bool first = true;
  std::size_t start = 0;
  while (start <= relative_path.size()) {
    auto end = relative_path.find('/', start);
    if (end == std::string_view::npos) end = relative_path.size();
    auto part = relative_path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || (part == "." && !first)) continue;
    if (!first) normal += '/';
    normal += part;
    first = false;
  }
  auto files = build_dir_files();
  auto it =
      std::lower_bound(files.begin(), files.end(), normal,
                       [](const EmbeddedFile& f, const std::string& p) { return f.path < p; });
  if (it == files.end() || it->path != normal) return nullptr;
  return &*it;
}

}  // namespace zorvane::web
