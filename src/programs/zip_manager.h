#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "core/asio.h"

namespace zorvane::programs {

// Downloads a program's zip bundle and unpacks it into the program's directory below the
// programs root. Holds no state; one is made per deployment.
class ZipManager {
 public:
  // GETs the bundle (whole body in memory, no time limit), recreates
  // <programs root>/<program_id> and extracts the archive into it. False on any failure,
  // which has been logged here already.
  awaitable<bool> download_and_extract_zip(std::string bundle_url, std::string program_id) const;

  // Extracts an archive held in memory into `program_dir` (which must exist), logging as the
  // download does from "Starting file extraction" on (the open failure included). Blocking:
  // run it on the blocking pool.
  static bool extract_zip(std::string_view archive, const std::string& program_id,
                          const std::string& program_dir);

  // Deletes whatever is at `path` (a whole tree), then creates the directory again; its
  // parent must exist. An empty error_code means success.
  static std::error_code recreate_directory(const std::string& path);

  // `text` + "/" unless it is empty or already ends in "/" or "\".
  static std::string ensure_trailing_slash(std::string_view text);
};

}  // namespace zorvane::programs
