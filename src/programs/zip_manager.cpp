#include "programs/zip_manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include <cerrno>
#include <filesystem>
#include <optional>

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
