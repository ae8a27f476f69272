#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zorvane {

// Writes a temporary file in the same folder and renames it over `path`, so that a reader
// sees either the old or the new content, never a mix. The new file gets `mode`, or keeps
// the old file's mode when none is given. Returns false (and leaves the old file) on failure.
// `sync` flushes the new content to the disk before the rename (durable across power loss);
// files rewritten many times a second can skip it and stay whole for readers and across a
// crash of the process.
bool write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<mode_t> mode = std::nullopt, bool sync = true);

std::optional<std::string> read_file(const std::filesystem::path& path);

// Creates the programs root `root` when missing, with mode 0700 whatever the umask, and its
// parents as usual: whatever is first written under it makes it here. An error when it
// cannot be made.
std::error_code ensure_programs_root(const std::filesystem::path& root);

}  // namespace zorvane
