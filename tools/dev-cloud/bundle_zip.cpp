/*
 * Packs a folder tree into a deflate zip held in memory. Paths are collected and sorted first;
 * then each becomes a header and, for a file, its data. libarchive hands the finished bytes to a
 * callback that appends them to one string. That string is returned only once the archive has
 * closed without error; failures travel back as error text.
 */
#include "dev-cloud/bundle_zip.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

namespace zorvane::devcloud {

namespace fs = std::filesystem;

namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Reports the whole buffer as taken; libarchive would offer the rest again after a smaller count.
la_ssize_t append_to_string(archive*, void* out, const void* buffer, std::size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

using ZipResult = boost::system::result<std::string, std::string>;

ZipResult fail(std::string text) {
  return ZipResult(boost::system::in_place_error, std::move(text));
}

}  // namespace

boost::system::result<std::string, std::string> zip_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("not a folder: " + folder.string());
  std::vector<fs::path> paths;
  // An error while stepping sets ec and ends the loop, so the check below tells a broken listing
  // from a finished one.
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Sockets, pipes and devices are left out. Both tests follow symlinks, so a link to a file is
    // packed as that file's content.
    if (it->is_directory() || it->is_regular_file()) paths.push_back(it->path());
  }
  if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
  // Sorted: the same folder always gives the same archive.
  std::sort(paths.begin(), paths.end());

  // Declared before the archive so that it is destroyed after it: on an early return
  // archive_write_free may still flush bytes into this string.
  std::string out;
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  archive_write_set_format_zip(a.get());
  archive_write_set_options(a.get(), "zip:compression=deflate");
  // No padding to a tape block: the archive ends where the zip ends.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, append_to_string, nullptr) != ARCHIVE_OK) {
    return fail(std::string("zip: ") + archive_error_string(a.get()));
  }
  for (const auto& path : paths) {
    std::string name = fs::relative(path, folder).generic_string();
    std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("cannot read " + path.string());
    std::string content;
    if (S_ISDIR(st.st_mode)) {
      // The slash marks a folder entry in a zip: "a/b" becomes "a/b/".
      name += "/";
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else {
      std::ifstream in(path, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
      if (!in && !in.eof()) return fail("cannot read " + path.string());
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      // The size belongs to the header, so the file is read whole before the header is written.
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    }
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_perm(entry.get(), st.st_mode & 07777);
    archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      return fail("zip " + name + ": " + archive_error_string(a.get()));
    }
    if (!content.empty() && archive_write_data(a.get(), content.data(), content.size()) < 0) {
      return fail("zip " + name + ": " + archive_error_string(a.get()));
    }
  }
  // Closing writes the zip's central directory; until then the string is not a readable archive.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return fail(std::string("zip: ") + archive_error_string(a.get()));
  }
  return ZipResult(boost::system::in_place_value, std::move(out));
}

}  // namespace zorvane::devcloud
