#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

namespace zorvane::programs {

// libarchive and what it brings (ICU, libxml2, nettle, the compressors: about 1.5 MB of
// resident pages) are loaded only while a bundle is unpacked, and unloaded after: a device
// spends months between deployments. The header gives the types; the calls go through here.
#define ZORVANE_ARCHIVE_FUNCTIONS(X)          \
  X(archive_error_string)                     \
  X(archive_read_new)                         \
  X(archive_read_free)                        \
  X(archive_read_support_format_zip_seekable) \
  X(archive_read_support_format_raw)          \
  X(archive_read_support_filter_zstd)         \
  X(archive_read_open_fd)                     \
  X(archive_read_open_memory)                 \
  X(archive_read_next_header)                 \
  X(archive_read_data_block)                  \
  X(archive_filter_code)                      \
  X(archive_entry_pathname)                   \
  X(archive_entry_is_encrypted)               \
  X(archive_entry_filetype)                   \
  X(archive_entry_size)                       \
  X(archive_entry_size_is_set)                \
  X(archive_entry_symlink)

class ArchiveLibrary {
 public:
  // The library with every function found, or none and the loader's error text.
  static std::unique_ptr<ArchiveLibrary> load(std::string& error);
  ~ArchiveLibrary();
  ArchiveLibrary(const ArchiveLibrary&) = delete;
  ArchiveLibrary& operator=(const ArchiveLibrary&) = delete;

#define ZORVANE_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  ZORVANE_ARCHIVE_FUNCTIONS(ZORVANE_ARCHIVE_MEMBER)
#undef ZORVANE_ARCHIVE_MEMBER

  // The text of the reader's last error.
  std::string error_text(archive* a) const;

 private:
  explicit ArchiveLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

// A reader that frees itself through the loaded library.
struct ArchiveDeleter {
  const ArchiveLibrary* lib;
  void operator()(archive* a) const { lib->archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveDeleter>;

}  // namespace zorvane::programs
