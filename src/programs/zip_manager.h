#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/asio.h"

namespace zorvane::programs {

// Downloads a program's zip bundle and unpacks it for the program's directory below the
// programs root. Holds no state; one is made per deployment.
class ZipManager {
 public:
  // Folder beside the program folders where a deployment's bundle is downloaded and
  // unpacked; it replaces the program's folder only once the whole deployment can go on.
  static constexpr std::string_view kStagingName = ".deploy-staging";

  // Names below the programs root that the agent itself owns (the log positions folder,
  // the staging folder): a program with such an id would wipe them.
  static bool is_reserved_name(std::string_view program_id);

  // Empties the staging folder (whatever an interrupted deployment left there), streams the
  // bundle into it (no time limit) and extracts the archive into a fresh folder there. Log
  // lines name the program's own folder, where the files will be. False on any failure,
  // which has been logged here already; the program's folder is not touched.
  awaitable<bool> download_and_extract_zip(std::string bundle_url, std::string program_id) const;

  // Puts the staged files in place of <programs root>/<program_id> (one rename, or an atomic
  // exchange when the folder exists) and deletes the earlier files. False when that failed
  // (logged); the earlier files then stay.
  awaitable<bool> install_staged_bundle(std::string program_id) const;

  // Deletes the staging folder (a deployment that will not install what it staged).
  awaitable<void> discard_staged_bundle() const;

  // Extracts an archive held in memory into `program_dir` (which must exist), logging as the
  // download does from "Starting file extraction" on (the open failure included). Blocking:
  // run it on the blocking pool.
  static bool extract_zip(std::string_view archive, const std::string& program_id,
                          const std::string& program_dir);
  // The same for an archive file, written into `write_dir` while the lines name
  // `program_dir`. Reads the file through a small buffer: memory does not grow with it.
  static bool extract_zip_file(const std::string& archive_path, const std::string& program_id,
                               const std::string& program_dir, const std::string& write_dir);

  // Deletes whatever is at `path` (a whole tree), then creates the directory again; its
  // parent must exist. An empty error_code means success.
  static std::error_code recreate_directory(const std::string& path);

  // `text` + "/" unless it is empty or already ends in "/" or "\".
  static std::string ensure_trailing_slash(std::string_view text);

 private:
  awaitable<bool> stage_bundle(std::string bundle_url, std::string program_id) const;
};

}  // namespace zorvane::programs
