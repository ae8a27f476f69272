#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/asio.h"
#include "core/outcome.h"

namespace zorvane::programs {

// What one bundle may cost the device: its files run as root, and a bundle that fills the
// file system under the programs root takes the logs, positions and engine down with it.
// Tests shrink these to reach them quickly.
struct BundleLimits {
  // Entries per bundle, every folder made counted as one (those a path implies included):
  // programs ship hundreds of files, not tens of thousands; each costs an inode and a line.
  std::size_t max_entries = 10'000;
  // Folders below the program's folder that an entry may name: deep package trees stay
  // well below this, and each level is an inode and a lookup on every later path.
  std::size_t max_path_depth = 64;
  // Ceiling on the unpacked bytes whatever the free space ("bundle_max_unpacked_bytes"):
  // bundles carry code and assets, the image carries the rest.
  std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;
  // Unpacked bytes per archive byte: code and assets compress well below 20 to 1; a bundle
  // far past this is a bomb. Bundles unpacking to less than the floor are not held to it
  // (a small file of zeros compresses past any ratio).
  std::uint64_t max_compression_ratio = 100;
  std::uint64_t compression_ratio_floor = std::uint64_t{1} << 20;
  // Left free on the programs root's file system, for logs, positions and the engine: a
  // share of its size, at most the cap, so a small data partition still takes bundles.
  unsigned free_space_reserve_percent = 5;
  std::uint64_t free_space_reserve_max = std::uint64_t{256} << 20;
  // Plain http is taken only from a loopback address (the dev cloud) unless this is set
  // ("allow_http_bundles"): anyone on the path could swap the files otherwise.
  bool allow_http = false;
};

// What an extraction may write: the entry count (folders made included), the path depth and
// the bytes of all files together.
struct ExtractBudget {
  std::size_t max_entries = BundleLimits{}.max_entries;
  std::size_t max_path_depth = BundleLimits{}.max_path_depth;
  std::uint64_t max_bytes = BundleLimits{}.max_unpacked_bytes;
  // Says which limit max_bytes is, for the refusal's text.
  std::string bytes_limit_name = "bundle_max_unpacked_bytes";
  std::uint64_t max_compression_ratio = BundleLimits{}.max_compression_ratio;
  std::uint64_t compression_ratio_floor = BundleLimits{}.compression_ratio_floor;
};

// What the programs root's file system keeps free: `percent` of its size, at most `cap`.
std::uint64_t free_space_reserve(std::uint64_t file_system_size, const BundleLimits& limits);

// The outcome of a bundle step. `refusal` is set when a limit or the URL policy stopped it:
// the text for the build log, naming what bit.
struct BundleResult {
  bool ok = false;
  std::string refusal;
  explicit operator bool() const { return ok; }
};

// The refusal text when `url` is plain http to anything but a loopback address and
// `allow_http` is off; none when the URL may be fetched.
std::optional<std::string> plain_http_refusal(std::string_view url, bool allow_http);

// `url` without its query and fragment: pre-signed URLs carry credentials there.
std::string url_for_log(std::string_view url);

// Swaps two paths in one step (renameat2 with RENAME_EXCHANGE).
int exchange_paths(const char* from, const char* to);

// The renames the install step makes; tests stand in for a file system that fails one.
struct RenameCalls {
  int (*exchange)(const char* from, const char* to) = &exchange_paths;
  int (*rename)(const char* from, const char* to) = &::rename;
};

// Downloads a program's zip bundle and unpacks it for the program's directory below the
// programs root `programs_root`. Holds no state; one is made per deployment.
class ZipManager {
 public:
  explicit ZipManager(std::string programs_root, BundleLimits limits = {})
      : root_(ensure_trailing_slash(programs_root)), limits_(limits) {}

  // Folder beside the program folders where a deployment's bundle is downloaded and
  // unpacked; it replaces the program's folder only once the whole deployment can go on.
  static constexpr std::string_view kStagingName = ".deploy-staging";

  // Names below the programs root that the agent itself owns (the log positions folder,
  // the staging folder): a program with such an id would wipe them.
  static bool is_reserved_name(std::string_view program_id);

  // A single folder name below the programs root that is not one of the agent's own.
  static bool can_name_program_folder(std::string_view program_id);

  // Empties the staging folder (whatever an interrupted deployment left there), streams the
  // bundle into it (no time limit) and extracts the archive into a fresh folder there. Log
  // lines name the program's own folder, where the files will be. Not ok on any failure,
  // which has been logged here already; the program's folder is not touched.
  awaitable<BundleResult> download_and_extract_zip(std::string bundle_url,
                                                   std::string program_id) const;

  // Puts the staged files in place of <programs root>/<program_id> (one rename, or an atomic
  // exchange when the folder exists) and deletes the earlier files. False when that failed
  // (logged); the earlier files then stay where they were.
  awaitable<bool> install_staged_bundle(std::string program_id) const;

  using RenameCalls = programs::RenameCalls;

  // Moves `files` to `program_dir`: swapped in one step where the file system can, else with
  // the earlier folder moved to `aside` first and moved back when the second move fails.
  // On failure `program_dir` holds what it held before.
  static Outcome swap_into_place(const std::string& files, const std::string& program_dir,
                                 const std::string& aside, const RenameCalls& calls = {});

  // Deletes the staging folder (a deployment that will not install what it staged).
  awaitable<void> discard_staged_bundle() const;

  // Extracts an archive held in memory into `program_dir` (which must exist), logging as the
  // download does from "Starting file extraction" on (the open failure included). Blocking:
  // run it on the blocking pool.
  static BundleResult extract_zip(std::string_view archive, const std::string& program_id,
                                  const std::string& program_dir, const ExtractBudget& budget = {});
  // The same for an archive file, written into `write_dir` while the lines name
  // `program_dir`. Reads the file through a small buffer: memory does not grow with it.
  static BundleResult extract_zip_file(const std::string& archive_path,
                                       const std::string& program_id,
                                       const std::string& program_dir, const std::string& write_dir,
                                       const ExtractBudget& budget = {});

  // Deletes whatever is at `path` (a whole tree), then creates the directory again; its
  // parent must exist. An empty error_code means success.
  static std::error_code recreate_directory(const std::string& path);

  // `text` + "/" unless it is empty or already ends in "/" or "\".
  static std::string ensure_trailing_slash(std::string_view text);

 private:
  awaitable<BundleResult> stage_bundle(std::string bundle_url, std::string program_id) const;

  std::string root_;  // with a trailing "/"
  BundleLimits limits_;
};

}  // namespace zorvane::programs
