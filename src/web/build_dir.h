#pragma once

#include <span>
#include <string_view>

namespace zorvane::web {

// One file of the interface tree, compiled into the program from ui/.
struct EmbeddedFile {
  std::string_view path;  // relative to the tree's root, "/"-separated
  std::string_view bytes;
};

// BUILD_DIR: every embedded file, sorted by path (generated at build time).
std::span<const EmbeddedFile> build_dir_files();

// The file a relative path names, compared component by component: empty components
// (repeated or trailing "/") and "." after the first component do not count.
const EmbeddedFile* find_embedded(std::string_view relative_path);

}  // namespace zorvane::web
