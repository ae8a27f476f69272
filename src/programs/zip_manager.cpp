#include "programs/zip_manager.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/blocking.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/program_id.h"
#include "core/settings.h"
#include "net/http_client.h"
#include "positions/log_positions.h"

namespace zorvane::programs {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string archive_error_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown archive error";
}

// "404 Not Found"; codes without a standard reason read "<unknown status code>".
std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  auto known = http::int_to_status(status);
  // Beast also names a few unregistered codes (444, 499, 599); only registered ones count.
  bool registered = known != http::status::unknown && status != 444 && status != 499 &&
                    status != 599;
  std::string_view reason = registered ? http::obsolete_reason(known) : "<unknown status code>";
  return fmt::format("{} {}", status, reason);
}

std::uint32_t read_le(std::string_view s, std::size_t pos, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + i]);
  return v;
}

// libarchive's seekable zip reader does not recognise an archive without entries (only
// the end-of-central-directory record, optionally with a comment); it is a valid bundle.
bool is_empty_zip(std::string_view body) {
  constexpr std::size_t kEocdSize = 22;
  if (body.size() < kEocdSize) return false;
  std::size_t lowest = body.size() > kEocdSize + 0xFFFF ? body.size() - kEocdSize - 0xFFFF : 0;
  for (std::size_t pos = body.size() - kEocdSize + 1; pos-- > lowest;) {
    if (body.compare(pos, 4, "PK\x05\x06") != 0) continue;
    if (pos + kEocdSize + read_le(body, pos + 20, 2) != body.size()) continue;
    return read_le(body, pos + 8, 2) == 0 && read_le(body, pos + 10, 2) == 0 &&
           read_le(body, pos + 12, 4) == 0;
  }
  return false;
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
  void operator()(archive* a) const { archive_read_free(a); }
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

// Copies the current entry's content into `fd`; an error text on failure (a CRC-32
// mismatch is reported by libarchive at the end of the entry).
std::optional<std::string> copy_entry(archive* a, archive_entry* entry, int fd) {
  int err = 0;
  // Links are not made on the device: a symbolic link's target becomes the file's content,
  // as for any other entry.
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* link = archive_entry_symlink(entry);
    std::string_view text = link != nullptr ? link : "";
    if (!write_all(fd, text.data(), text.size(), 0, err)) return errno_text(err);
  }
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK) return archive_error_text(a);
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

constexpr std::uint16_t kMethodZstd = 93;

struct CentralEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;
};

std::uint64_t read_le64(std::string_view s, std::size_t pos) {
  return static_cast<std::uint64_t>(read_le(s, pos, 4)) |
         (static_cast<std::uint64_t>(read_le(s, pos + 4, 4)) << 32);
}

// The central directory in local-header order (the order libarchive's seekable reader walks);
// none when it cannot be read plainly (the entries then take libarchive's path only).
std::optional<std::vector<CentralEntry>> read_central_directory(std::string_view body) {
  constexpr std::size_t kEocdSize = 22;
  if (body.size() < kEocdSize) return std::nullopt;
  std::size_t lowest = body.size() > kEocdSize + 0xFFFF ? body.size() - kEocdSize - 0xFFFF : 0;
  std::optional<std::size_t> eocd;
  for (std::size_t pos = body.size() - kEocdSize + 1; pos-- > lowest;) {
    if (body.compare(pos, 4, "PK\x05\x06") == 0 &&
        pos + kEocdSize + read_le(body, pos + 20, 2) == body.size()) {
      eocd = pos;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  std::uint64_t count = read_le(body, *eocd + 10, 2);
  std::uint64_t cd_size = read_le(body, *eocd + 12, 4);
  std::uint64_t cd_offset = read_le(body, *eocd + 16, 4);
  if (*eocd >= 20 && body.compare(*eocd - 20, 4, "PK\x06\x07") == 0) {
    std::uint64_t record = read_le64(body, *eocd - 20 + 8);
    if (record > body.size() || body.size() - record < 56 ||
        body.compare(record, 4, "PK\x06\x06") != 0) {
      return std::nullopt;
    }
    count = read_le64(body, record + 32);
    cd_size = read_le64(body, record + 40);
    cd_offset = read_le64(body, record + 48);
  }
  if (cd_offset > body.size() || cd_size > body.size() - cd_offset) return std::nullopt;

  std::vector<CentralEntry> entries;
  std::size_t pos = cd_offset;
  const std::size_t end = cd_offset + cd_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (end - pos < 46 || body.compare(pos, 4, "PK\x01\x02") != 0) return std::nullopt;
    CentralEntry e;
    e.method = static_cast<std::uint16_t>(read_le(body, pos + 10, 2));
    e.crc = read_le(body, pos + 16, 4);
    e.compressed_size = read_le(body, pos + 20, 4);
    e.size = read_le(body, pos + 24, 4);
    std::size_t name_len = read_le(body, pos + 28, 2);
    std::size_t extra_len = read_le(body, pos + 30, 2);
    std::size_t comment_len = read_le(body, pos + 32, 2);
    e.local_offset = read_le(body, pos + 42, 4);
    if (end - pos - 46 < name_len + extra_len + comment_len) return std::nullopt;
    e.name = std::string(body.substr(pos + 46, name_len));
    // Zip64: the fields saturated in the record come from the 0x0001 extra, in this order.
    std::size_t x = pos + 46 + name_len;
    const std::size_t x_end = x + extra_len;
    while (x_end - x >= 4) {
      std::size_t id = read_le(body, x, 2);
      std::size_t len = read_le(body, x + 2, 2);
      if (x_end - x - 4 < len) break;
      if (id == 0x0001) {
        std::size_t f = x + 4;
        auto take = [&](std::uint64_t& field) {
          if (field != 0xFFFFFFFFu || f + 8 > x + 4 + len) return;
          field = read_le64(body, f);
          f += 8;
        };
        take(e.size);
        take(e.compressed_size);
        take(e.local_offset);
      }
      x += 4 + len;
    }
    entries.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.local_offset < b.local_offset;
  });
  return entries;
}

std::uint32_t crc32_update(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 4; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
  }();
  crc = ~crc;
  while (size >= 4) {
    crc ^= static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
           (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    crc = table[3][crc & 0xFF] ^ table[2][(crc >> 8) & 0xFF] ^ table[1][(crc >> 16) & 0xFF] ^
          table[0][crc >> 24];
    data += 4;
    size -= 4;
  }
  while (size-- > 0) crc = table[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// Decompresses one zstd entry from the archive bytes into `fd`; an error text on failure.
std::optional<std::string> copy_zstd_entry(std::string_view body, const CentralEntry& e, int fd) {
  std::uint64_t at = e.local_offset;
  if (at > body.size() || body.size() - at < 30 || body.compare(at, 4, "PK\x03\x04") != 0) {
    return "Truncated zstd file body";
  }
  std::uint64_t data = at + 30 + read_le(body, at + 26, 2) + read_le(body, at + 28, 2);
  if (data > body.size() || body.size() - data < e.compressed_size) {
    return "Truncated zstd file body";
  }
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  archive* a = reader.get();
  archive_read_support_filter_zstd(a);
  archive_read_support_format_raw(a);
  archive_entry* entry = nullptr;
  if (archive_read_open_memory(a, body.data() + data, e.compressed_size) != ARCHIVE_OK ||
      archive_read_next_header(a, &entry) != ARCHIVE_OK) {
    return "Error during zstd decompression: " + archive_error_text(a);
  }
  if (archive_filter_code(a, 0) != ARCHIVE_FILTER_ZSTD) {
    return std::string("Error during zstd decompression: not a zstd stream");
  }
  std::uint32_t crc = 0;
  std::uint64_t written = 0;
  int err = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return "Error during zstd decompression: " + archive_error_text(a);
    const auto* bytes = static_cast<const unsigned char*>(block);
    if (!write_all(fd, reinterpret_cast<const char*>(bytes), size,
                   static_cast<off_t>(written), err)) {
      return errno_text(err);
    }
    crc = crc32_update(crc, bytes, size);
    written += size;
  }
  if (crc != e.crc) return fmt::format("ZIP bad CRC: 0x{:x} should be 0x{:x}", crc, e.crc);
  if (written != e.size) {
    return fmt::format("ZIP uncompressed size mismatch: {} should be {}", written, e.size);
  }
  return std::nullopt;
}
}  // namespace

std::string ZipManager::ensure_trailing_slash(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  return out;
}

std::error_code ZipManager::recreate_directory(const std::string& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && status.type() != fs::file_type::not_found) return ec;
  if (status.type() != fs::file_type::not_found) {
    fs::remove_all(path, ec);
    if (ec) return ec;
  }
  if (::mkdir(path.c_str(), 0777) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

namespace {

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
  Utf8LocaleScope locale_scope;
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  archive* a = reader.get();
  // The seekable reader works from the central directory (sizes, CRCs, methods), so entries
  // whose local headers defer those to a data descriptor read correctly.
  archive_read_support_format_zip_seekable(a);
  bool empty = false;
  int opened = source.fd >= 0 ? archive_read_open_fd(a, source.fd, 64 * 1024)
                              : archive_read_open_memory(a, body.data(), body.size());
  if (opened != ARCHIVE_OK && !(empty = is_empty_zip(body))) {
    log::error(kDeployTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               archive_error_text(a));
    return false;
  }

  log::info(kDeployTarget, "Starting file extraction to '{}' for program {}", program_dir, program_id);
  const auto central = empty ? std::nullopt : read_central_directory(body);

  for (std::size_t index = 0; !empty; ++index) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    const char* raw_name = (r == ARCHIVE_OK || r == ARCHIVE_WARN) ? archive_entry_pathname(entry)
                                                                  : nullptr;
    if (raw_name == nullptr) {
      log::error(kDeployTarget, "Failed to get file at index {} from zip for program {}: {}", index,
                 program_id, archive_error_text(a));
      return false;
    }
    if (archive_entry_is_encrypted(entry)) {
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
    const CentralEntry* listed = nullptr;
    if (central && index < central->size() && (*central)[index].name == name) {
      listed = &(*central)[index];
    }
    const bool zstd = listed != nullptr && listed->method == kMethodZstd;
    auto copy_error = zstd ? copy_zstd_entry(body, *listed, fd.get())
                           : copy_entry(a, entry, fd.get());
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

bool ZipManager::is_reserved_name(std::string_view program_id) {
  return program_id == kStagingName ||
         program_id == positions::log_positions_dir().filename().string();
}

awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                     std::string program_id) const {
  auto staged = stage_bundle(std::move(bundle_url), std::move(program_id));
  const bool ok = co_await std::move(staged);
  if (!ok) co_await discard_staged_bundle();
  co_return ok;
}

awaitable<void> ZipManager::discard_staged_bundle() const {
  auto work = [staging = ensure_trailing_slash(settings::programs_dir()) +
                         std::string(kStagingName)] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  co_await run_blocking(std::move(work));
}

awaitable<bool> ZipManager::stage_bundle(std::string bundle_url, std::string program_id) const {
  log::info(kDeployTarget, "About to process bundle file for program {}", program_id);
  // Checked before anything is downloaded or written.
  if (!is_valid_program_id(program_id) || is_reserved_name(program_id)) {
    log::error(kDeployTarget, "Refusing program id '{}': it must name one directory below the "
               "programs root that the agent does not use itself", program_id);
    co_return false;
  }

  const std::string root = ensure_trailing_slash(settings::programs_dir());
  const std::string staging = root + std::string(kStagingName);
  const std::string archive_path = staging + "/bundle.zip";
  // A deployment interrupted earlier may have left its staging folder behind.
  auto prepare = [staging, archive_path]() -> std::optional<std::string> {
    if (auto ec = recreate_directory(staging)) return ec.message();
    int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    return std::nullopt;
  };
  if (auto failure = co_await run_blocking(std::move(prepare))) {
    // Named after the program's folder, which these files are for.
    log::error(kDeployTarget, "Failed to recreate directory '{}': {}", root + program_id,
               *failure);
    co_return false;
  }

  // The body goes to the staging file as it arrives; each piece is written on the blocking
  // pool. The file is opened once and shared by the pieces.
  struct StagedFile {
    int fd;
    ~StagedFile() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto file = std::make_shared<StagedFile>(::open(archive_path.c_str(), O_WRONLY | O_CLOEXEC));
  auto write_error = std::make_shared<std::string>();
  net::HttpRequest request;
  request.url = bundle_url;
  request.body_sink = [file, write_error](std::string_view piece) -> awaitable<bool> {
    auto write = [fd = file->fd, piece, write_error]() -> bool {
      for (std::size_t done = 0; done < piece.size();) {
        ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          *write_error = std::error_code(errno, std::generic_category()).message();
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      return true;
    };
    co_return co_await run_blocking(std::move(write));
  };
  auto result = co_await net::http_request(std::move(request));
  file.reset();
  auto is_success = [](unsigned status) { return status >= 200 && status <= 299; };
  if (!result) {
    const net::HttpError& error = result.error();
    if (!error.status) {
      log::error(kDeployTarget, "Failed to download ZIP from {}: {}", bundle_url, error.message);
    } else if (!is_success(*error.status)) {
      log::error(kDeployTarget, "Failed to download ZIP: {} returned status {}", bundle_url,
                 status_text(*error.status));
    } else {
      // The head arrived, the body did not (or could not be stored).
      log::error(kDeployTarget, "Failed to read bytes from HTTP response: {}",
                 write_error->empty() ? error.message : *write_error);
    }
    co_return false;
  }
  net::HttpResponse response = std::move(*result);
  if (!is_success(response.status)) {
    log::error(kDeployTarget, "Failed to download ZIP: {} returned status {}", bundle_url,
               status_text(response.status));
    co_return false;
  }
  log::info(kDeployTarget, "Bundle downloaded successfully for program {}", program_id);

  std::string program_dir = root + program_id;
  log::info(kDeployTarget, "Preparing bundle directory at '{}'", program_dir);

  auto work = [archive_path, files = staging + "/files", program_id, program_dir]() -> bool {
    if (auto ec = recreate_directory(files)) {
      log::error(kDeployTarget, "Failed to recreate directory '{}': {}", program_dir, ec.message());
      return false;
    }
    bool ok = extract_zip_file(archive_path, program_id, program_dir, files);
    std::error_code ignored;
    fs::remove(archive_path, ignored);
    return ok;
  };
  co_return co_await run_blocking(std::move(work));
}

awaitable<bool> ZipManager::install_staged_bundle(std::string program_id) const {
  const std::string root = ensure_trailing_slash(settings::programs_dir());
  const std::string staging = root + std::string(kStagingName);
  auto work = [files = staging + "/files", program_dir = root + program_id,
               staging]() -> std::optional<std::string> {
    // An existing folder is swapped with the staged one in one step, so the program's path
    // never stands empty; the earlier files end up in the staging folder and go with it.
    auto failed = [] { return std::error_code(errno, std::generic_category()).message(); };
    if (::renameat2(AT_FDCWD, files.c_str(), AT_FDCWD, program_dir.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno == EINVAL || errno == ENOSYS) {
        // No exchange on this file system: move the earlier folder aside first.
        const std::string old = staging + "/earlier";
        if (::rename(program_dir.c_str(), old.c_str()) != 0 && errno != ENOENT) return failed();
      } else if (errno != ENOENT) {
        return failed();
      }
      if (::rename(files.c_str(), program_dir.c_str()) != 0) return failed();
    }
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return std::nullopt;
  };
  auto failure = co_await run_blocking(std::move(work));
  if (failure) {
    log::error(kDeployTarget, "Failed to put the new files of program {} in place: {}",
               program_id, *failure);
    co_return false;
  }
  co_return true;
}

}  // namespace zorvane::programs
