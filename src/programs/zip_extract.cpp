// Unpacking a bundle: entries walked with libarchive's seekable zip reader, written below the
// program's folder with every name checked, zstd entries decompressed from the directory.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/log_targets.h"
#include "core/logging.h"
#include "programs/zip_format.h"
#include "programs/zip_manager.h"

namespace zorvane::programs {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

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
  X(archive_entry_symlink)

class ArchiveLibrary {
 public:
  // The library with every function found, or the loader's error text.
  static std::unique_ptr<ArchiveLibrary> load(std::string& error) {
    void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* text = ::dlerror();
      error = text != nullptr ? text : std::string("cannot load ") + kSoname;
      return nullptr;
    }
    std::unique_ptr<ArchiveLibrary> lib(new ArchiveLibrary(handle));
#define ZORVANE_ARCHIVE_RESOLVE(name)                                        \
  lib->name = reinterpret_cast<decltype(lib->name)>(::dlsym(handle, #name)); \
  if (lib->name == nullptr) {                                                \
    error = std::string(kSoname) + " has no " #name;                         \
    return nullptr;                                                          \
  }
    ZORVANE_ARCHIVE_FUNCTIONS(ZORVANE_ARCHIVE_RESOLVE)
#undef ZORVANE_ARCHIVE_RESOLVE
    return lib;
  }
  ~ArchiveLibrary() {
    ::dlclose(handle_);
  }
  ArchiveLibrary(const ArchiveLibrary&) = delete;
  ArchiveLibrary& operator=(const ArchiveLibrary&) = delete;

#define ZORVANE_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  ZORVANE_ARCHIVE_FUNCTIONS(ZORVANE_ARCHIVE_MEMBER)
#undef ZORVANE_ARCHIVE_MEMBER

 private:
  // The ABI of libarchive 3 (the header this is built with).
  static constexpr const char* kSoname = "libarchive.so.13";
  explicit ArchiveLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};
#undef ZORVANE_ARCHIVE_FUNCTIONS

std::string archive_error_text(const ArchiveLibrary& lib, archive* a) {
  const char* text = lib.archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The entry name as a path below the program directory, walked component by component;
// none when it is absolute, holds a NUL or climbs above the program directory at any point.
std::optional<std::string> normalised_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && name.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Entry names in archives flagged as UTF-8 are converted by libarchive to the thread's
// locale; in the "C" locale every non-ASCII name would be lost. C.UTF-8 keeps them as is.
class Utf8LocaleScope {
 public:
  Utf8LocaleScope() {
    static locale_t utf8 = ::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) previous_ = ::uselocale(utf8);
  }
  ~Utf8LocaleScope() {
    if (previous_ != static_cast<locale_t>(0)) ::uselocale(previous_);
  }
  Utf8LocaleScope(const Utf8LocaleScope&) = delete;
  Utf8LocaleScope& operator=(const Utf8LocaleScope&) = delete;

 private:
  locale_t previous_ = static_cast<locale_t>(0);
};

struct ArchiveDeleter {
  const ArchiveLibrary* lib;
  void operator()(archive* a) const { lib->archive_read_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveDeleter>;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close is reported.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, std::size_t size, off_t offset, int& err) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Copies the current entry's content into `fd`; an error text on failure (a CRC-32
// mismatch is reported by libarchive at the end of the entry).
std::optional<std::string> copy_entry(const ArchiveLibrary& lib, archive* a,
                                      archive_entry* entry, int fd) {
  int err = 0;
  // Links are not made on the device: a symbolic link's target becomes the file's content,
  // as for any other entry.
  if (lib.archive_entry_filetype(entry) == AE_IFLNK) {
    const char* link = lib.archive_entry_symlink(entry);
    std::string_view text = link != nullptr ? link : "";
    if (!write_all(fd, text.data(), text.size(), 0, err)) return errno_text(err);
  }
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = lib.archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK) return archive_error_text(lib, a);
    if (!write_all(fd, static_cast<const char*>(block), size, static_cast<off_t>(offset), err)) {
      return errno_text(err);
    }
  }
}

// --- zstd entries -------------------------------------------------------------------------
// libarchive 3.6's zip reader fails a zstd entry whose size is a multiple of its 128 KiB
// output buffer ("Truncated zstd file body"), valid as the entry is. Such entries are
// decompressed here instead, from the offsets in the central directory, through libarchive's
// zstd stream filter, with the CRC-32 checked against the central directory.
// Decompresses one zstd entry from the archive bytes into `fd`; an error text on failure.
std::optional<std::string> copy_zstd_entry(const ArchiveLibrary& lib, std::string_view body,
                                           const zip::CentralEntry& e, int fd) {
  const auto data = zip::entry_data_offset(body, e);
  if (!data) return "Truncated zstd file body";
  ArchiveReader reader(lib.archive_read_new(), ArchiveDeleter{&lib});
  archive* a = reader.get();
  lib.archive_read_support_filter_zstd(a);
  lib.archive_read_support_format_raw(a);
  archive_entry* entry = nullptr;
  if (lib.archive_read_open_memory(a, body.data() + *data, e.compressed_size) != ARCHIVE_OK ||
      lib.archive_read_next_header(a, &entry) != ARCHIVE_OK) {
    return "Error during zstd decompression: " + archive_error_text(lib, a);
  }
  if (lib.archive_filter_code(a, 0) != ARCHIVE_FILTER_ZSTD) {
    return std::string("Error during zstd decompression: not a zstd stream");
  }
  std::uint32_t crc = 0;
  std::uint64_t written = 0;
  int err = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = lib.archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return "Error during zstd decompression: " + archive_error_text(lib, a);
    const auto* bytes = static_cast<const unsigned char*>(block);
    if (!write_all(fd, reinterpret_cast<const char*>(bytes), size,
                   static_cast<off_t>(written), err)) {
      return errno_text(err);
    }
    crc = zip::crc32_update(crc, bytes, size);
    written += size;
  }
  if (crc != e.crc) return fmt::format("ZIP bad CRC: 0x{:x} should be 0x{:x}", crc, e.crc);
  if (written != e.size) {
    return fmt::format("ZIP uncompressed size mismatch: {} should be {}", written, e.size);
  }
  return std::nullopt;
}

// The archive's bytes, and when it is a file, its descriptor: libarchive then reads through
// the descriptor with a small buffer, and the mapped bytes are only touched where the
// directory format is read and zstd entries are decompressed, so the bundle's size does not
// show in the process's memory.
struct ArchiveSource {
  std::string_view bytes;
  int fd = -1;
  // Gives back the mapped pages of a range once read (no-op for memory).
  void release(std::uint64_t offset, std::uint64_t size) const {
    if (fd < 0 || size == 0) return;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::uint64_t begin = offset / page * page;
    ::madvise(const_cast<char*>(bytes.data()) + begin, offset + size - begin, MADV_DONTNEED);
  }
};

bool extract(const ArchiveSource& source, const std::string& program_id,
             const std::string& program_dir, const std::string& write_dir) {
  const std::string_view body = source.bytes;
  std::string load_error;
  const auto loaded = ArchiveLibrary::load(load_error);
  if (!loaded) {
    log::error(kDeployTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               load_error);
    return false;
  }
  const ArchiveLibrary& lib = *loaded;
  Utf8LocaleScope locale_scope;
  ArchiveReader reader(lib.archive_read_new(), ArchiveDeleter{&lib});
  archive* a = reader.get();
  // The seekable reader works from the central directory (sizes, CRCs, methods), so entries
  // whose local headers defer those to a data descriptor read correctly.
  lib.archive_read_support_format_zip_seekable(a);
  bool empty = false;
  int opened = source.fd >= 0 ? lib.archive_read_open_fd(a, source.fd, 64 * 1024)
                              : lib.archive_read_open_memory(a, body.data(), body.size());
  if (opened != ARCHIVE_OK && !(empty = zip::is_empty_zip(body))) {
    log::error(kDeployTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               archive_error_text(lib, a));
    return false;
  }

  log::info(kDeployTarget, "Starting file extraction to '{}' for program {}", program_dir, program_id);
  const auto central = empty ? std::nullopt : zip::read_central_directory(body);

  for (std::size_t index = 0; !empty; ++index) {
    archive_entry* entry = nullptr;
    int r = lib.archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    const char* raw_name =
        (r == ARCHIVE_OK || r == ARCHIVE_WARN) ? lib.archive_entry_pathname(entry) : nullptr;
    if (raw_name == nullptr) {
      log::error(kDeployTarget, "Failed to get file at index {} from zip for program {}: {}", index,
                 program_id, archive_error_text(lib, a));
      return false;
    }
    if (lib.archive_entry_is_encrypted(entry)) {
      log::error(kDeployTarget, "Failed to get file at index {} from zip for program {}: {}", index,
                 program_id, "encrypted entries are not supported");
      return false;
    }

    std::string name = raw_name;
    bool is_dir = is_directory_name(name);
    auto relative = normalised_entry_path(name);
    // A file entry must name something below the directory, not the directory itself.
    if (!relative || (!is_dir && relative->empty())) {
      log::info(kDeployTarget, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}",
                name, program_id);
      continue;
    }
    // Logged as the archive names it; written where that name leads, without relying on
    // intermediate folders of a name like a/../x existing.
    std::string target = program_dir + "/" + name;
    fs::path destination = relative->empty() ? fs::path(write_dir)
                                             : fs::path(write_dir) / *relative;

    if (is_dir) {
      log::info(kDeployTarget, "Creating directory: '{}' for program {}", target, program_id);
      std::error_code ec;
      fs::create_directories(destination, ec);
      if (ec) {
        log::error(kDeployTarget, "Failed to create directory '{}': {}", target, ec.message());
        return false;
      }
      continue;
    }

    auto parent = destination.parent_path();
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        auto shown = (fs::path(program_dir) / *relative).parent_path();
        log::error(kDeployTarget, "Failed to create parent directory '{}': {}", shown.string(),
                   ec.message());
        return false;
      }
    }

    log::info(kDeployTarget, "Extracting file: '{}' for program {}", target, program_id);
    FileDescriptor fd(::open(destination.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) {
      log::error(kDeployTarget, "Failed to create file '{}': {}", target, errno_text(errno));
      return false;
    }
    const zip::CentralEntry* listed = nullptr;
    if (central && index < central->size() && (*central)[index].name == name) {
      listed = &(*central)[index];
    }
    const bool zstd = listed != nullptr && listed->method == zip::kMethodZstd;
    auto copy_error = zstd ? copy_zstd_entry(lib, body, *listed, fd.get())
                           : copy_entry(lib, a, entry, fd.get());
    if (zstd) source.release(listed->local_offset, body.size() - listed->local_offset);
    if (!copy_error && fd.close() != 0) copy_error = errno_text(errno);
    if (copy_error) {
      log::error(kDeployTarget, "Failed to copy content to file '{}': {}", target, *copy_error);
      return false;
    }
  }

  log::info(kDeployTarget, "File extraction complete for program {}", program_id);
  return true;
}

}  // namespace

bool ZipManager::extract_zip(std::string_view archive, const std::string& program_id,
                             const std::string& program_dir) {
  return extract(ArchiveSource{archive}, program_id, program_dir, program_dir);
}

bool ZipManager::extract_zip_file(const std::string& archive_path, const std::string& program_id,
                                  const std::string& program_dir, const std::string& write_dir) {
  FileDescriptor fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    log::error(kDeployTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               errno_text(errno));
    return false;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) {
    log::error(kDeployTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               errno_text(errno));
    return false;
  }
  ArchiveSource source{std::string_view(static_cast<const char*>(mapped), size), fd.get()};
  bool ok = extract(source, program_id, program_dir, write_dir);
  if (mapped != nullptr) ::munmap(mapped, size);
  return ok;
}

}  // namespace zorvane::programs
