#include "programs/zip_manager.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core/blocking.h"
#include "core/logging.h"
#include "core/settings.h"
#include "net/http_client.h"

namespace zorvane::programs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = ZipManager::kTarget;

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

}  // namespace

std::string ZipManager::ensure_trailing_slash(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out += '/';
  return out;
}

bool ZipManager::is_valid_program_id(std::string_view program_id) {
  return !program_id.empty() && program_id != "." && program_id != ".." &&
         program_id.find('/') == std::string_view::npos &&
         program_id.find('\0') == std::string_view::npos;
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

bool ZipManager::extract_zip(std::string_view body, const std::string& program_id,
                             const std::string& program_dir) {
  Utf8LocaleScope locale_scope;
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  archive* a = reader.get();
  // The seekable reader works from the central directory (sizes, CRCs, methods), so entries
  // whose local headers defer those to a data descriptor read correctly.
  archive_read_support_format_zip_seekable(a);
  bool empty = false;
  if (archive_read_open_memory(a, body.data(), body.size()) != ARCHIVE_OK &&
      !(empty = is_empty_zip(body))) {
    log::error(kTarget, "Failed to open ZIP archive for program {}: {}", program_id,
               archive_error_text(a));
    return false;
  }

  log::info(kTarget, "Starting file extraction to '{}' for program {}", program_dir, program_id);

  for (std::size_t index = 0; !empty; ++index) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    const char* raw_name = (r == ARCHIVE_OK || r == ARCHIVE_WARN) ? archive_entry_pathname(entry)
                                                                  : nullptr;
    if (raw_name == nullptr) {
      log::error(kTarget, "Failed to get file at index {} from zip for program {}: {}", index,
                 program_id, archive_error_text(a));
      return false;
    }
    if (archive_entry_is_encrypted(entry)) {
      log::error(kTarget, "Failed to get file at index {} from zip for program {}: {}", index,
                 program_id, "encrypted entries are not supported");
      return false;
    }

    std::string name = raw_name;
    bool is_dir = is_directory_name(name);
    auto relative = normalised_entry_path(name);
    // A file entry must name something below the directory, not the directory itself.
    if (!relative || (!is_dir && relative->empty())) {
      log::info(kTarget, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}",
                name, program_id);
      continue;
    }
    // Logged as the archive names it; written where that name leads, without relying on
    // intermediate folders of a name like a/../x existing.
    std::string target = program_dir + "/" + name;
    fs::path destination = relative->empty() ? fs::path(program_dir)
                                             : fs::path(program_dir) / *relative;

    if (is_dir) {
      log::info(kTarget, "Creating directory: '{}' for program {}", target, program_id);
      std::error_code ec;
      fs::create_directories(destination, ec);
      if (ec) {
        log::error(kTarget, "Failed to create directory '{}': {}", target, ec.message());
        return false;
      }
      continue;
    }

    auto parent = destination.parent_path();
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) {
        log::error(kTarget, "Failed to create parent directory '{}': {}", parent.string(),
                   ec.message());
        return false;
      }
    }

    log::info(kTarget, "Extracting file: '{}' for program {}", target, program_id);
    FileDescriptor fd(::open(destination.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) {
      log::error(kTarget, "Failed to create file '{}': {}", target, errno_text(errno));
      return false;
    }
    auto copy_error = copy_entry(a, entry, fd.get());
    if (!copy_error && fd.close() != 0) copy_error = errno_text(errno);
    if (copy_error) {
      log::error(kTarget, "Failed to copy content to file '{}': {}", target, *copy_error);
      return false;
    }
  }

  log::info(kTarget, "File extraction complete for program {}", program_id);
  return true;
}

awaitable<bool> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                     std::string program_id) const {
  log::info(kTarget, "About to process bundle file for program {}", program_id);

  net::HttpRequest request;
  request.url = bundle_url;
  auto result = co_await net::http_request(std::move(request));
  auto is_success = [](unsigned status) { return status >= 200 && status <= 299; };
  if (!result) {
    const net::HttpError& error = result.error();
    if (!error.status) {
      log::error(kTarget, "Failed to download ZIP from {}: {}", bundle_url, error.message);
    } else if (!is_success(*error.status)) {
      log::error(kTarget, "Failed to download ZIP: {} returned status {}", bundle_url,
                 status_text(*error.status));
    } else {
      // The head arrived, the body did not.
      log::error(kTarget, "Failed to read bytes from HTTP response: {}", error.message);
    }
    co_return false;
  }
  net::HttpResponse response = std::move(*result);
  if (!is_success(response.status)) {
    log::error(kTarget, "Failed to download ZIP: {} returned status {}", bundle_url,
               status_text(response.status));
    co_return false;
  }
  log::info(kTarget, "Bundle downloaded successfully for program {}", program_id);

  if (!is_valid_program_id(program_id)) {
    log::error(kTarget, "Refusing program id '{}': it must name one directory below the "
               "programs root", program_id);
    co_return false;
  }

  std::string program_dir = ensure_trailing_slash(settings::programs_dir()) + program_id;
  log::info(kTarget, "Preparing bundle directory at '{}'", program_dir);

  auto work = [body = std::move(response.body), program_id, program_dir]() -> bool {
    if (auto ec = recreate_directory(program_dir)) {
      log::error(kTarget, "Failed to recreate directory '{}': {}", program_dir, ec.message());
      return false;
    }
    return extract_zip(body, program_id, program_dir);
  };
  co_return co_await run_blocking(std::move(work));
}

}  // namespace zorvane::programs
