#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace zorvane {

// Writes a temporary file in the same folder and renames it over `path`, so that a reader
// sees either the old or the new content, never a mix. The new file gets `mode`, or keeps
// the old file's mode when none is given. Returns false (and leaves the old file) on failure.
bool write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<mode_t> mode = std::nullopt);

std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace zorvane
