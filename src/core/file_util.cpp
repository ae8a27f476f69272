/*
 * Replaces files whole, reads them whole and prepares a private directory. The functions share no
 * state and report system call failures through their return values. A replacement is built under
 * a temporary name, and mode, content and optional sync must all succeed before the rename exposes
 * it.
 */
#include "core/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace zorvane {

bool write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<mode_t> mode, bool sync) {
  mode_t file_mode = 0644;
  struct stat st {};
  if (mode) {
    file_mode = *mode;
  } else if (::stat(path.c_str(), &st) == 0) {
    // Drops the file type bits: st_mode 0100600 gives 0600.
    file_mode = st.st_mode & 07777;
  }
  auto dir = path.parent_path();
  // Same folder as the target, since rename cannot cross file systems; a bare "a.yml" gives
  // "./.a.yml.tmpXXXXXX".
  std::string tmpl = (dir.empty() ? std::filesystem::path(".") : dir) /
                     ("." + path.filename().string() + ".tmpXXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp creates the file as 0600, and fchmod, unlike a creation mode, ignores the umask.
  bool ok = ::fchmod(fd, file_mode) == 0;
  const char* data = content.data();
  std::size_t left = content.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A write may be short: 10 bytes with 4 taken leaves 6 for the next pass.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ok = ok && (!sync || ::fsync(fd) == 0);
  // close comes first in the expression so that the descriptor is released even after an earlier
  // failure.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmpl.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

std::error_code ensure_programs_root(const std::filesystem::path& given) {
  // "/a/b/" names /a/b itself: its parent is /a, not /a/b.
  const std::filesystem::path root = given.has_filename() ? given : given.parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(root, ec)) return {};
  if (root.has_parent_path()) {
    std::filesystem::create_directories(root.parent_path(), ec);
    if (ec) return ec;
  }
  if (::mkdir(root.c_str(), 0700) != 0) {
    // Another creator may have won since the check above; its directory counts as success, a plain
    // file does not.
    if (errno == EEXIST && std::filesystem::is_directory(root, ec)) return {};
    return std::error_code(errno, std::generic_category());
  }
  // mkdir's mode passes through the umask; only root may read what programs ship.
  if (::chmod(root.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

}  // namespace zorvane
