// Unpacking a bundle: entries walked with libarchive's seekable zip reader, written below the
// program's folder with every name checked, zstd entries decompressed from the directory.
#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/log_targets.h"
#include "core/logging.h"
#include "programs/archive_library.h"
#include "programs/zip_format.h"
#include "programs/zip_manager.h"

namespace zorvane::programs {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message();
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

// Why copying an entry stopped: an error, or a limit that bit (then a refusal for the build log).
struct CopyFailure {
  std::string text;
  bool limit = false;
};

// Counts what an entry writes against what its directory declared and against the bytes
// left to the whole bundle: a bundle stops the moment either is passed, not at its end.
class WriteMeter {
 public:
  WriteMeter(std::string name, std::uint64_t declared, std::uint64_t& left,
             const ExtractBudget& budget)
      : name_(std::move(name)), declared_(declared), left_(left), budget_(budget) {}

  std::optional<CopyFailure> add(std::uint64_t offset, std::uint64_t size) {
    end_ = std::max(end_, offset + size);
    if (end_ > declared_) {
      return CopyFailure{fmt::format("Bundle refused: entry '{}' unpacks to more than the {} "
                                     "bytes its directory declares",
                                     name_, declared_),
                         true};
    }
    if (size > left_) {
      return CopyFailure{fmt::format("Bundle refused: it unpacks to more than the {} bytes "
                                     "allowed ({})",
                                     budget_.max_bytes, budget_.bytes_limit_name),
                         true};
    }
    left_ -= size;
    return std::nullopt;
  }

 private:
  std::string name_;
  std::uint64_t declared_;
  std::uint64_t& left_;
  const ExtractBudget& budget_;
  std::uint64_t end_ = 0;
};

// Copies the current entry's content into `fd`; why it stopped on failure (a CRC-32
// mismatch is reported by libarchive at the end of the entry).
std::optional<CopyFailure> copy_entry(const ArchiveLibrary& lib, archive* a, archive_entry* entry,
                                      int fd, WriteMeter& meter) {
  int err = 0;
  // Links are not made on the device: a symbolic link's target becomes the file's content,
  // metered as any other entry's.
  if (lib.archive_entry_filetype(entry) == AE_IFLNK) {
    const char* link = lib.archive_entry_symlink(entry);
    std::string_view text = link != nullptr ? link : "";
    if (auto over = meter.add(0, text.size())) return over;
    if (!write_all(fd, text.data(), text.size(), 0, err)) return CopyFailure{errno_text(err)};
  }
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = lib.archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK) return CopyFailure{lib.error_text(a)};
    if (auto over = meter.add(static_cast<std::uint64_t>(offset), size)) return over;
    if (!write_all(fd, static_cast<const char*>(block), size, static_cast<off_t>(offset), err)) {
      return CopyFailure{errno_text(err)};
    }
  }
}

// --- zstd entries -------------------------------------------------------------------------
// libarchive 3.6's zip reader fails a zstd entry whose size is a multiple of its 128 KiB
// output buffer ("Truncated zstd file body"), valid as the entry is. Such entries are
// decompressed here instead, from the offsets in the central directory, through libarchive's
// zstd stream filter, with the CRC-32 checked against the central directory.
// Decompresses one zstd entry from the archive bytes into `fd`; an error text on failure.
std::optional<CopyFailure> copy_zstd_entry(const ArchiveLibrary& lib, std::string_view body,
                                           const zip::CentralEntry& e, int fd, WriteMeter& meter) {
  const auto data = zip::entry_data_offset(body, e);
  if (!data) return CopyFailure{"Truncated zstd file body"};
  ArchiveReader reader(lib.archive_read_new(), ArchiveDeleter{&lib});
  archive* a = reader.get();
  lib.archive_read_support_filter_zstd(a);
  lib.archive_read_support_format_raw(a);
  archive_entry* entry = nullptr;
  if (lib.archive_read_open_memory(a, body.data() + *data, e.compressed_size) != ARCHIVE_OK ||
      lib.archive_read_next_header(a, &entry) != ARCHIVE_OK) {
    return CopyFailure{"Error during zstd decompression: " + lib.error_text(a)};
  }
  if (lib.archive_filter_code(a, 0) != ARCHIVE_FILTER_ZSTD) {
    return CopyFailure{"Error during zstd decompression: not a zstd stream"};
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
    if (r != ARCHIVE_OK) {
      return CopyFailure{"Error during zstd decompression: " + lib.error_text(a)};
    }
    if (auto over = meter.add(written, size)) return over;
    const auto* bytes = static_cast<const unsigned char*>(block);
    if (!write_all(fd, reinterpret_cast<const char*>(bytes), size, static_cast<off_t>(written),
                   err)) {
      return CopyFailure{errno_text(err)};
    }
    crc = zip::crc32_update(crc, bytes, size);
    written += size;
  }
  if (crc != e.crc) {
    return CopyFailure{fmt::format("ZIP bad CRC: 0x{:x} should be 0x{:x}", crc, e.crc)};
  }
  if (written != e.size) {
    return CopyFailure{
        fmt::format("ZIP uncompressed size mismatch: {} should be {}", written, e.size)};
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

// The budget with the compression ratio applied to an archive of `archive_size` bytes.
ExtractBudget with_ratio(ExtractBudget budget, std::uint64_t archive_size) {
  const std::uint64_t ratio = budget.max_compression_ratio;
  const std::uint64_t by_ratio =
      archive_size > std::numeric_limits<std::uint64_t>::max() / std::max<std::uint64_t>(ratio, 1)
          ? std::numeric_limits<std::uint64_t>::max()
          : archive_size * ratio;
  const std::uint64_t cap = std::max(by_ratio, budget.compression_ratio_floor);
  if (cap < budget.max_bytes) {
    budget.max_bytes = cap;
    budget.bytes_limit_name = fmt::format(
        "bundle compression ratio: {} times the archive's {} bytes", ratio, archive_size);
  }
  return budget;
}

// Folders in a normalised relative path ("a/b/c" has three).
std::size_t depth_of(std::string_view relative) {
  if (relative.empty()) return 0;
  return static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1;
}

// One bundle's extraction, step by step: open the archive, check what its directory
// declares against the budget, then place each entry. Every failure is logged where it
// happens; a refusal also carries its text out for the build log.
class Extraction {
 public:
  Extraction(const ArchiveLibrary& lib, const ArchiveSource& source, const std::string& program_id,
             const std::string& program_dir, const std::string& write_dir,
             const ExtractBudget& budget)
      : lib_(lib),
        source_(source),
        program_id_(program_id),
        program_dir_(program_dir),
        write_dir_(write_dir),
        budget_(with_ratio(budget, source.bytes.size())),
        bytes_left_(budget_.max_bytes),
        reader_(lib.archive_read_new(), ArchiveDeleter{&lib}) {}

  BundleResult run() {
    if (!open()) return {};
    log::info(kDeployTarget, "Starting file extraction to '{}' for program {}", program_dir_,
              program_id_);
    if (!empty_) {
      central_ = zip::read_central_directory(source_.bytes);
      if (auto refusal = check_directory()) return refuse(std::move(*refusal));
    }
    for (std::size_t index = 0; !empty_; ++index) {
      archive_entry* entry = nullptr;
      int r = lib_.archive_read_next_header(reader_.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // Also where the directory could not be read plainly.
      if (index >= budget_.max_entries) {
        return refuse(
            fmt::format("Bundle refused: it holds more than the {} entries allowed "
                        "(bundle entry count)",
                        budget_.max_entries));
      }
      if (!place_entry(index, r, entry)) return finish_failed();
    }
    log::info(kDeployTarget, "File extraction complete for program {}", program_id_);
    return BundleResult{true, {}};
  }

 private:
  // The seekable reader works from the central directory (sizes, CRCs, methods), so entries
  // whose local headers defer those to a data descriptor read correctly.
  bool open() {
    archive* a = reader_.get();
    lib_.archive_read_support_format_zip_seekable(a);
    const std::string_view body = source_.bytes;
    int opened = source_.fd >= 0 ? lib_.archive_read_open_fd(a, source_.fd, 64 * 1024)
                                 : lib_.archive_read_open_memory(a, body.data(), body.size());
    if (opened == ARCHIVE_OK) return true;
    // libarchive refuses an archive without entries; it unpacks to nothing.
    empty_ = zip::is_empty_zip(body);
    if (!empty_) {
      log::error(kDeployTarget, "Failed to open ZIP archive for program {}: {}", program_id_,
                 lib_.error_text(a));
    }
    return empty_;
  }

  // What the directory declares, checked before anything is written.
  std::optional<std::string> check_directory() const {
    if (!central_) return std::nullopt;
    if (central_->size() > budget_.max_entries) {
      return fmt::format(
          "Bundle refused: it holds {} entries, more than the {} allowed "
          "(bundle entry count)",
          central_->size(), budget_.max_entries);
    }
    std::uint64_t total = 0;
    for (const auto& e : *central_) {
      total = e.size > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + e.size;
    }
    if (total > budget_.max_bytes) {
      return fmt::format(
          "Bundle refused: it unpacks to {} bytes, more than the {} bytes allowed ({})", total,
          budget_.max_bytes, budget_.bytes_limit_name);
    }
    return std::nullopt;
  }

  BundleResult refuse(std::string text) {
    log::error(kDeployTarget, "{} for program {}", text, program_id_);
    return BundleResult{false, std::move(text)};
  }
  BundleResult finish_failed() {
    if (!refusal_.empty()) return BundleResult{false, std::move(refusal_)};
    return {};
  }

  // One entry read by `r`: a folder made, a file written or an unsafe name skipped. False
  // when the extraction must stop (logged).
  bool place_entry(std::size_t index, int r, archive_entry* entry) {
    archive* a = reader_.get();
    const char* raw_name =
        (r == ARCHIVE_OK || r == ARCHIVE_WARN) ? lib_.archive_entry_pathname(entry) : nullptr;
    if (raw_name == nullptr) {
      log::error(kDeployTarget, "Failed to get file at index {} from zip for program {}: {}", index,
                 program_id_, lib_.error_text(a));
      return false;
    }
    if (lib_.archive_entry_is_encrypted(entry)) {
      log::error(kDeployTarget, "Failed to get file at index {} from zip for program {}: {}", index,
                 program_id_, "encrypted entries are not supported");
      return false;
    }
    std::string name = raw_name;
    const bool is_dir = is_directory_name(name);
    auto relative = normalised_entry_path(name);
    // A file entry must name something below the directory, not the directory itself.
    if (!relative || (!is_dir && relative->empty())) {
      log::info(kDeployTarget,
                "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name,
                program_id_);
      return true;
    }
    if (depth_of(*relative) > budget_.max_path_depth) {
      refusal_ = refuse(fmt::format("Bundle refused: entry '{}' is more than {} levels deep "
                                    "(bundle path depth)",
                                    name, budget_.max_path_depth))
                     .refusal;
      return false;
    }
    // Logged as the archive names it; written where that name leads, without relying on
    // intermediate folders of a name like a/../x existing.
    const std::string shown = program_dir_ + "/" + name;
    const fs::path destination =
        relative->empty() ? fs::path(write_dir_) : fs::path(write_dir_) / *relative;
    if (is_dir) return make_folder(shown, *relative);
    if (!make_parent(*relative) || !count_made()) return false;
    return write_file(index, name, shown, destination, entry);
  }

  // Counts one more file or folder made against the entry count; false (refused) past it.
  bool count_made() {
    if (made_ < budget_.max_entries) {
      ++made_;
      return true;
    }
    refusal_ = refuse(fmt::format("Bundle refused: it makes more than the {} files and folders "
                                  "allowed (bundle entry count)",
                                  budget_.max_entries))
                   .refusal;
    return false;
  }

  // Makes the folders of `relative` below the write directory one level at a time, each new
  // one counted. False when the count bit (refusal set) or a folder failed (`ec` set).
  bool make_folders(const fs::path& relative, std::error_code& ec) {
    fs::path current(write_dir_);
    for (const auto& part : relative) {
      current /= part;
      struct stat st {};
      if (::lstat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (!count_made()) return false;
      if (::mkdir(current.c_str(), 0777) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return false;
      }
    }
    return true;
  }

  bool make_folder(const std::string& shown, const std::string& relative) {
    log::info(kDeployTarget, "Creating directory: '{}' for program {}", shown, program_id_);
    std::error_code ec;
    if (make_folders(relative, ec)) return true;
    if (ec) log::error(kDeployTarget, "Failed to create directory '{}': {}", shown, ec.message());
    return false;
  }

  bool make_parent(const std::string& relative) {
    const auto parent = fs::path(relative).parent_path();
    std::error_code ec;
    if (make_folders(parent, ec)) return true;
    if (ec) {
      log::error(kDeployTarget, "Failed to create parent directory '{}': {}",
                 (fs::path(program_dir_) / parent).string(), ec.message());
    }
    return false;
  }

  bool write_file(std::size_t index, const std::string& name, const std::string& shown,
                  const fs::path& destination, archive_entry* entry) {
    log::info(kDeployTarget, "Extracting file: '{}' for program {}", shown, program_id_);
    FileDescriptor fd(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) {
      log::error(kDeployTarget, "Failed to create file '{}': {}", shown, errno_text(errno));
      return false;
    }
    const zip::CentralEntry* listed = nullptr;
    if (central_ && index < central_->size() && (*central_)[index].name == name) {
      listed = &(*central_)[index];
    }
    // libarchive leaves the size unset only where the directory says 0 (with the length
    // deferred to a data descriptor): no entry goes unmetered.
    std::uint64_t declared = 0;
    if (listed != nullptr) {
      declared = listed->size;
    } else if (lib_.archive_entry_size_is_set(entry)) {
      declared = static_cast<std::uint64_t>(lib_.archive_entry_size(entry));
    }
    WriteMeter meter(name, declared, bytes_left_, budget_);
    const bool zstd = listed != nullptr && listed->method == zip::kMethodZstd;
    auto failure = zstd ? copy_zstd_entry(lib_, source_.bytes, *listed, fd.get(), meter)
                        : copy_entry(lib_, reader_.get(), entry, fd.get(), meter);
    if (zstd) source_.release(listed->local_offset, source_.bytes.size() - listed->local_offset);
    if (!failure && fd.close() != 0) failure = CopyFailure{errno_text(errno)};
    if (!failure) return true;
    if (failure->limit) {
      refusal_ = refuse(std::move(failure->text)).refusal;
    } else {
      log::error(kDeployTarget, "Failed to copy content to file '{}': {}", shown, failure->text);
    }
    return false;
  }

  const ArchiveLibrary& lib_;
  const ArchiveSource& source_;
  const std::string& program_id_;
  const std::string& program_dir_;
  const std::string& write_dir_;
  const ExtractBudget budget_;
  std::uint64_t bytes_left_;
  std::size_t made_ = 0;  // files and folders made
  ArchiveReader reader_;
  bool empty_ = false;
  std::optional<std::vector<zip::CentralEntry>> central_;
  std::string refusal_;  // set when a limit stopped an entry's copy
};

BundleResult extract(const ArchiveSource& source, const std::string& program_id,
                     const std::string& program_dir, const std::string& write_dir,
                     const ExtractBudget& budget) {
  std::string load_error;
  const auto loaded = ArchiveLibrary::load(load_error);
  if (!loaded) {
    log::error(kDeployTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               load_error);
    return {};
  }
  Utf8LocaleScope locale_scope;
  Extraction extraction(*loaded, source, program_id, program_dir, write_dir, budget);
  return extraction.run();
}

}  // namespace

BundleResult ZipManager::extract_zip(std::string_view archive, const std::string& program_id,
                                     const std::string& program_dir, const ExtractBudget& budget) {
  return extract(ArchiveSource{archive}, program_id, program_dir, program_dir, budget);
}

BundleResult ZipManager::extract_zip_file(const std::string& archive_path,
                                          const std::string& program_id,
                                          const std::string& program_dir,
                                          const std::string& write_dir,
                                          const ExtractBudget& budget) {
  FileDescriptor fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    log::error(kDeployTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               errno_text(errno));
    return {};
  }
  // A 32-bit device cannot map a file past 4 GiB; its size cut to 32 bits would map only the
  // file's first bytes and read them as the whole archive.
  if (!std::in_range<std::size_t>(st.st_size)) {
    log::error(kDeployTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               errno_text(EFBIG));
    return {};
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (mapped == MAP_FAILED) {
    log::error(kDeployTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               errno_text(errno));
    return {};
  }
  ArchiveSource source{std::string_view(static_cast<const char*>(mapped), size), fd.get()};
  auto result = extract(source, program_id, program_dir, write_dir, budget);
  if (mapped != nullptr) ::munmap(mapped, size);
  return result;
}

}  // namespace zorvane::programs
