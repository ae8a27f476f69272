#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/log_targets.h"

namespace zorvane::positions {

// Failure of a load or save: the underlying file-system or JSON error as text.
struct PositionsError {
  std::string message;
};

template <typename T>
using PositionsResult = boost::system::result<T, PositionsError>;

// One program's stored log read position and its re-position flag. The file of program P
// names the position by P ({"last_position":{"P":{"timestamp":...}},...}); only P's entry
// is kept.
class LogPositions {
 public:
  // Whose file this is: the key of the position in the file.
  std::string program_id;
  // Microseconds since the Unix epoch (UTC) as decimal digits, "-" first before the epoch;
  // none before the first position.
  std::optional<std::string> timestamp;
  // While true the log follower leaves the position where it is (an older agent may have
  // left it set; this one keeps the flag in memory).
  bool refresh_tailing = false;

  // No position and the flag false.
  static LogPositions create(std::string program_id = {}) {
    LogPositions out;
    out.program_id = std::move(program_id);
    return out;
  }

  // Reads the program's file below the programs root `root`, creating it (and its folder)
  // when missing, under the program's lock, on the blocking pool. An id containing "/" (or
  // "", ".", "..") fails untouched.
  static awaitable<PositionsResult<LogPositions>> load(std::filesystem::path root,
                                                       std::string program_id);
  // Writes the whole value, as `program_id`'s, to that program's file (a temporary file
  // renamed over the old one), creating the folder (0750) when needed; the file gets 0640. Under
  // the program's lock; a value loaded before another writer changed the file is refused rather
  // than written over that change (load-change-save through the functions below instead).
  awaitable<PositionsResult<void>> save(std::filesystem::path root, std::string program_id) const;

  // The same, on the calling thread, without the lock (for code that holds it).
  static PositionsResult<LogPositions> load_blocking(const std::filesystem::path& root,
                                                     const std::string& program_id);
  PositionsResult<void> save_blocking(const std::filesystem::path& root,
                                      const std::string& program_id) const;

  // The position, when this is `id`'s file.
  std::optional<std::string> get_timestamp(const std::string& id) const {
    return id == program_id ? timestamp : std::nullopt;
  }

  // Compact JSON in the file's member order.
  std::string to_json() const;
  // Strict reading of the file format: duplicates are errors, unknown members ignored.
  // Every entry of "last_position" is checked; `program_id`'s is kept (with no id given,
  // the first, whatever its key).
  static PositionsResult<LogPositions> from_json(std::string_view text,
                                                 std::string_view program_id = {});

 private:
  // The program's write count when this value was loaded; none for a value built here.
  std::optional<std::uint64_t> loaded_at_;
};

// The positions' folder's name below the programs root.
inline constexpr std::string_view kPositionsFolderName = "log_positions";
// `root` (the programs root) + "/log_positions".
std::filesystem::path log_positions_dir(const std::filesystem::path& root);
// The file of one program; none for an id that would leave the folder.
std::optional<std::filesystem::path> log_position_path(const std::filesystem::path& root,
                                                       std::string_view program_id);

// Each call below works on the files below the programs root `root`.

// Moves the program's position to 60 s before `timestamp` (RFC 3339 with offset), truncated
// to whole microseconds, and clears the flag. Failures are logged at Debug, never returned.
awaitable<void> update_log_position(std::filesystem::path root, std::string program_id,
                                    std::string timestamp);

// The follower's step for a forwarded line: like update_log_position, but only while the
// re-position flag is down, checked and written as one step under the program's lock.
awaitable<void> advance_log_position(std::filesystem::path root, std::string program_id,
                                     std::string timestamp);

// A follower that stops: the position becomes `timestamp`, the newest line it sent, with no
// replay margin (so the next follower sends none of its lines again; the margin is for an
// agent that is killed), and only while the flag is down.
awaitable<void> settle_log_position(std::filesystem::path root, std::string program_id,
                                    std::string timestamp);
// The newest line known to have reached the cloud, `micros` since the epoch: the position
// becomes it, with no replay margin. Forward leaves a newer stored position (and a raised
// file flag) alone; Any moves it back too and clears the flag.
enum class PositionMove { Forward, Any };
awaitable<void> confirm_log_position(std::filesystem::path root, std::string program_id,
                                     std::int64_t micros, PositionMove move);

// On program start: position = `at` (µs, no margin; now when not given), flag cleared. A save
// failure is logged at Debug under the deploy target.
awaitable<void> reset_log_position(std::filesystem::path root, std::string program_id);
awaitable<void> reset_log_position(std::filesystem::path root, std::string program_id,
                                   std::chrono::system_clock::time_point at);

}  // namespace zorvane::positions
