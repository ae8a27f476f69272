#include "programs/zip_manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "core/blocking.h"
#include "core/file_util.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "core/program_id.h"
#include "net/http_client.h"
#include "positions/log_positions.h"

namespace zorvane::programs {

namespace fs = std::filesystem;

namespace {

// "404 Not Found"; codes without a standard reason read "<unknown status code>".
std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  auto known = http::int_to_status(status);
  // Beast also names a few unregistered codes (444, 499, 599); only registered ones count.
  bool registered =
      known != http::status::unknown && status != 444 && status != 499 && status != 599;
  std::string_view reason = registered ? http::obsolete_reason(known) : "<unknown status code>";
  return fmt::format("{} {}", status, reason);
}

struct FileSystemSpace {
  std::uint64_t size = 0;
  // Bytes an unprivileged write could still take.
  std::uint64_t free = 0;
};

std::optional<FileSystemSpace> space_of(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return FileSystemSpace{static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                         static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize};
}

// What this bundle may unpack to: the configured ceiling or what the file system can spare
// beyond the reserve, whichever is smaller.
ExtractBudget budget_for(const BundleLimits& limits, const std::string& root) {
  ExtractBudget budget;
  budget.max_entries = limits.max_entries;
  budget.max_path_depth = limits.max_path_depth;
  budget.max_bytes = limits.max_unpacked_bytes;
  budget.bytes_limit_name = "bundle_max_unpacked_bytes";
  budget.max_compression_ratio = limits.max_compression_ratio;
  budget.compression_ratio_floor = limits.compression_ratio_floor;
  if (const auto space = space_of(root)) {
    const std::uint64_t reserve = free_space_reserve(space->size, limits);
    const std::uint64_t usable = space->free > reserve ? space->free - reserve : 0;
    if (usable < budget.max_bytes) {
      budget.max_bytes = usable;
      budget.bytes_limit_name =
          fmt::format("the programs root has {} bytes free and keeps {} bytes in reserve",
                      space->free, reserve);
    }
  }
  return budget;
}

std::string staging_dir(const std::string& root) {
  return root + std::string(ZipManager::kStagingName);
}

// The staging file a bundle download writes to.
struct StagedFile {
  int fd;
  ~StagedFile() {
    if (fd >= 0) ::close(fd);
  }
};

// One piece of the body, written on the blocking pool; a failure's text goes to `error`.
awaitable<bool> write_piece(std::shared_ptr<StagedFile> file, std::shared_ptr<std::string> error,
                            std::string_view piece) {
  auto write = [fd = file->fd, piece, error]() -> bool {
    for (std::size_t done = 0; done < piece.size();) {
      ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = std::error_code(errno, std::generic_category()).message();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  };
  auto op = run_blocking(std::move(write));
  co_return co_await std::move(op);
}

bool is_plain_http(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->scheme_id() == boost::urls::scheme::http;
}

}  // namespace

std::uint64_t free_space_reserve(std::uint64_t file_system_size, const BundleLimits& limits) {
  const std::uint64_t share = file_system_size / 100 * limits.free_space_reserve_percent +
                              file_system_size % 100 * limits.free_space_reserve_percent / 100;
  return std::min(share, limits.free_space_reserve_max);
}

std::optional<std::string> plain_http_refusal(std::string_view url, bool allow_http) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || allow_http) {
    return std::nullopt;
  }
  bool loopback = false;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      loopback = parsed->host_ipv4_address().is_loopback();
      break;
    case boost::urls::host_type::ipv6:
      loopback = parsed->host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::name:
      loopback = boost::urls::grammar::ci_is_equal(parsed->encoded_host(), "localhost");
      break;
    default:
      break;
  }
  if (loopback) return std::nullopt;
  return std::string(
      "Bundle refused: a plain http bundle URL is accepted only from a loopback address "
      "unless allow_http_bundles is set in the configuration");
}

std::string url_for_log(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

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

bool ZipManager::is_reserved_name(std::string_view program_id) {
  return program_id == kStagingName || program_id == positions::kPositionsFolderName;
}

bool ZipManager::can_name_program_folder(std::string_view program_id) {
  return is_valid_program_id(program_id) && !is_reserved_name(program_id);
}

awaitable<BundleResult> ZipManager::download_and_extract_zip(std::string bundle_url,
                                                             std::string program_id) const {
  auto staged = stage_bundle(std::move(bundle_url), std::move(program_id));
  BundleResult result = co_await std::move(staged);
  if (!result) {
    auto discard = discard_staged_bundle();
    co_await std::move(discard);
  }
  co_return result;
}

awaitable<void> ZipManager::discard_staged_bundle() const {
  auto work = [staging = staging_dir(root_)] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  auto op = run_blocking(std::move(work));
  co_await std::move(op);
}

awaitable<BundleResult> ZipManager::stage_bundle(std::string bundle_url,
                                                 std::string program_id) const {
  log::info(kDeployTarget, "About to process bundle file for program {}", program_id);
  // Checked before anything is downloaded or written.
  if (!can_name_program_folder(program_id)) {
    log::error(kDeployTarget,
               "Refusing program id '{}': it must name one directory below the "
               "programs root that the agent does not use itself",
               program_id);
    co_return BundleResult{};
  }
  if (auto refusal = plain_http_refusal(bundle_url, limits_.allow_http)) {
    log::error(kDeployTarget, "{}: {}", *refusal, url_for_log(bundle_url));
    co_return BundleResult{false, std::move(*refusal)};
  }
  // Pre-signed URLs carry their credential in the query.
  const std::string shown_url = url_for_log(bundle_url);

  const std::string& root = root_;
  const std::string staging = staging_dir(root);
  const std::string archive_path = staging + "/bundle.zip";
  // A deployment interrupted earlier may have left its staging folder behind. The root is
  // made on a first deployment if no position write made it first.
  auto prepare = [root, staging, archive_path]() -> Outcome {
    if (auto ec = ensure_programs_root(root)) return ec.message();
    if (auto failed = recreate_directory(staging)) return failed.message();
    int fd = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    return {};
  };
  auto prepare_op = run_blocking(std::move(prepare));
  if (auto prepared = co_await std::move(prepare_op); !prepared) {
    // Named after the program's folder, which these files are for.
    log::error(kDeployTarget, "Failed to recreate directory '{}': {}", root + program_id,
               prepared.error());
    co_return BundleResult{};
  }
  // The download shares the file system with the unpacked files: both count against it.
  const ExtractBudget budget = budget_for(limits_, root);

  // The body goes to the staging file as it arrives; each piece is written on the blocking
  // pool. The file is opened once and shared by the pieces.
  auto file = std::make_shared<StagedFile>(::open(archive_path.c_str(), O_WRONLY | O_CLOEXEC));
  auto write_error = std::make_shared<std::string>();
  net::HttpRequest request;
  request.url = bundle_url;
  request.body_limit = budget.max_bytes;
  // A redirect could lead a loopback http URL anywhere in plain text: none is followed.
  const bool plain_http = is_plain_http(bundle_url) && !limits_.allow_http;
  if (plain_http) request.max_redirects = 0;
  request.body_sink = [file, write_error](std::string_view piece) {
    metrics::add(metrics::Id::BundleBytes, piece.size());
    return write_piece(file, write_error, piece);
  };
  auto download = net::http_request(std::move(request));
  auto result = co_await std::move(download);
  file.reset();
  if (!result) {
    const net::HttpError& error = result.error();
    if (!error.status) {
      log::error(kDeployTarget, "Failed to download ZIP from {}: {}", shown_url, error.message);
    } else if (!net::is_success(*error.status)) {
      log::error(kDeployTarget, "Failed to download ZIP: {} returned status {}", shown_url,
                 status_text(*error.status));
    } else if (error.code == boost::system::errc::file_too_large) {
      const std::string size = error.body_size
                                   ? fmt::format("{} bytes", *error.body_size)
                                   : fmt::format("more than {} bytes", budget.max_bytes);
      auto refusal = fmt::format(
          "Bundle refused: the download is {}, larger than the {} bytes "
          "allowed ({})",
          size, budget.max_bytes, budget.bytes_limit_name);
      log::error(kDeployTarget, "{}", refusal);
      co_return BundleResult{false, std::move(refusal)};
    } else {
      // The head arrived, the body did not (or could not be stored).
      log::error(kDeployTarget, "Failed to read bytes from HTTP response: {}",
                 write_error->empty() ? error.message : *write_error);
    }
    co_return BundleResult{};
  }
  net::HttpResponse response = std::move(*result);
  if (plain_http && response.status >= 300 && response.status <= 399 &&
      response.header("Location")) {
    std::string refusal(
        "Bundle refused: a redirect from a plain http bundle URL is not followed unless "
        "allow_http_bundles is set in the configuration");
    log::error(kDeployTarget, "{}: {}", refusal, shown_url);
    co_return BundleResult{false, std::move(refusal)};
  }
  if (!net::is_success(response.status)) {
    log::error(kDeployTarget, "Failed to download ZIP: {} returned status {}", shown_url,
               status_text(response.status));
    co_return BundleResult{};
  }
  log::info(kDeployTarget, "Bundle downloaded successfully for program {}", program_id);

  std::string program_dir = root + program_id;
  log::info(kDeployTarget, "Preparing bundle directory at '{}'", program_dir);

  // Counted again now that the archive itself takes its room.
  auto work = [archive_path, files = staging + "/files", program_id, program_dir, limits = limits_,
               root]() -> BundleResult {
    const ExtractBudget budget = budget_for(limits, root);
    if (auto ec = recreate_directory(files)) {
      log::error(kDeployTarget, "Failed to recreate directory '{}': {}", program_dir, ec.message());
      return BundleResult{};
    }
    auto extracted = extract_zip_file(archive_path, program_id, program_dir, files, budget);
    std::error_code ignored;
    fs::remove(archive_path, ignored);
    return extracted;
  };
  auto extraction = run_blocking(std::move(work));
  co_return co_await std::move(extraction);
}

int exchange_paths(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
}

Outcome ZipManager::swap_into_place(const std::string& files, const std::string& program_dir,
                                    const std::string& aside, const RenameCalls& calls) {
  auto failed = [] { return std::error_code(errno, std::generic_category()).message(); };
  // An existing folder is swapped with the staged one in one step, so the program's path
  // never stands empty; the earlier files end up where the staged ones were.
  if (calls.exchange(files.c_str(), program_dir.c_str()) == 0) return {};
  bool moved_aside = false;
  if (errno == EINVAL || errno == ENOSYS) {
    // No exchange on this file system: move the earlier folder aside first.
    if (calls.rename(program_dir.c_str(), aside.c_str()) == 0) {
      moved_aside = true;
    } else if (errno != ENOENT) {
      return failed();
    }
  } else if (errno != ENOENT) {
    return failed();
  }
  if (calls.rename(files.c_str(), program_dir.c_str()) != 0) {
    auto text = failed();
    // The earlier files go back, or the next deployment's clean-up would delete them.
    if (moved_aside && calls.rename(aside.c_str(), program_dir.c_str()) != 0) {
      text += "; the earlier files are left at '" + aside + "': " + failed();
    }
    return text;
  }
  return {};
}

awaitable<bool> ZipManager::install_staged_bundle(std::string program_id) const {
  const std::string& root = root_;
  const std::string staging = staging_dir(root);
  auto work = [files = staging + "/files", program_dir = root + program_id, staging]() -> Outcome {
    auto swapped = swap_into_place(files, program_dir, staging + "/earlier");
    if (!swapped) return swapped;
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return {};
  };
  auto op = run_blocking(std::move(work));
  auto installed = co_await std::move(op);
  if (!installed) {
    log::error(kDeployTarget, "Failed to put the new files of program {} in place: {}", program_id,
               installed.error());
    co_return false;
  }
  co_return true;
}

}  // namespace zorvane::programs
