#include "positions/log_positions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/async_mutex.h"
#include "core/blocking.h"
#include "core/file_util.h"
#include "core/json_read.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "core/program_id.h"
#include "core/time.h"

namespace zorvane::positions {

namespace json = boost::json;

namespace {

PositionsError errno_error(int err) {
  return PositionsError{std::error_code(err, std::generic_category()).message()};
}

PositionsError invalid_id_error(std::string_view program_id) {
  return PositionsError{
      fmt::format("invalid program id for a log position file: '{}'", program_id)};
}

// One lock per program's file, so that load-change-save sequences of one program never
// interleave, and a count of the writes made under it, so that a value saved after another
// writer's change is refused instead of wiping that change. Entries are never dropped:
// there are only ever a handful of programs.
struct ProgramSlot {
  AsyncMutex lock;
  std::uint64_t writes = 0;  // guarded by lock
};

ProgramSlot& program_slot(const std::filesystem::path& file) {
  static std::mutex registry_mutex;
  static std::unordered_map<std::string, std::unique_ptr<ProgramSlot>> registry;
  std::lock_guard l(registry_mutex);
  auto& slot = registry[file.string()];
  if (!slot) slot = std::make_unique<ProgramSlot>();
  return *slot;
}

}  // namespace

std::filesystem::path log_positions_dir(const std::filesystem::path& root) {
  return root / kPositionsFolderName;
}

std::optional<std::filesystem::path> log_position_path(const std::filesystem::path& root,
                                                       std::string_view program_id) {
  if (!is_valid_program_id(program_id)) return std::nullopt;
  return log_positions_dir(root) / (std::string(program_id) + ".json");
}

std::string LogPositions::to_json() const {
  json::object entries;
  if (timestamp) entries[program_id] = json::object{{"timestamp", *timestamp}};
  json::object root;
  root["last_position"] = std::move(entries);
  root["refresh_tailing"] = refresh_tailing;
  return json::serialize(root);
}

PositionsResult<LogPositions> LogPositions::from_json(std::string_view text,
                                                      std::string_view program_id) {
  auto doc = parse_json_strict(text);
  if (!doc) return PositionsError{doc.error()};
  const json::object* root = doc->if_object();
  if (root == nullptr) return PositionsError{"expected a JSON object"};
  const json::value* positions = root->if_contains("last_position");
  if (positions == nullptr) return PositionsError{"missing member \"last_position\""};
  const json::value* flag = root->if_contains("refresh_tailing");
  if (flag == nullptr) return PositionsError{"missing member \"refresh_tailing\""};
  if (!flag->is_bool()) return PositionsError{"\"refresh_tailing\" is not a boolean"};
  if (!positions->is_object()) return PositionsError{"\"last_position\" is not an object"};

  LogPositions out = create(std::string(program_id));
  out.refresh_tailing = flag->get_bool();
  for (const auto& member : positions->get_object()) {
    const json::object* entry = member.value().if_object();
    if (entry == nullptr) {
      return PositionsError{
          fmt::format("position of \"{}\" is not an object", std::string_view(member.key()))};
    }
    const json::value* ts = entry->if_contains("timestamp");
    if (ts == nullptr) {
      return PositionsError{fmt::format("missing member \"timestamp\" in position of \"{}\"",
                                        std::string_view(member.key()))};
    }
    if (!ts->is_string()) {
      return PositionsError{
          fmt::format("\"timestamp\" of \"{}\" is not a string", std::string_view(member.key()))};
    }
    const bool first = program_id.empty() && out.program_id.empty() && !out.timestamp;
    if (first) out.program_id = std::string(member.key());
    if (first || member.key() == program_id) out.timestamp = std::string(ts->get_string());
  }
  return out;
}

PositionsResult<LogPositions> LogPositions::load_blocking(const std::filesystem::path& root,
                                                          const std::string& program_id) {
  auto path = log_position_path(root, program_id);
  if (!path) return invalid_id_error(program_id);

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    LogPositions fresh = create(program_id);
    auto saved = fresh.save_blocking(root, program_id);
    if (!saved) return saved.error();
    return fresh;
  }

  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_error(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errno_error(err);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return from_json(text, program_id);
}

PositionsResult<void> LogPositions::save_blocking(const std::filesystem::path& root,
                                                  const std::string& program_id) const {
  auto path = log_position_path(root, program_id);
  if (!path) return invalid_id_error(program_id);

  auto dir = path->parent_path();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (auto ec = ensure_programs_root(root)) return PositionsError{ec.message()};
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) return errno_error(errno);
    if (::chmod(dir.c_str(), 0750) != 0) return errno_error(errno);
  }

  // A temporary file renamed over the old one: a crash never leaves half a file, and a
  // reader sees either the old or the new position. No fsync: a position lost to a power
  // cut only means lines are sent again.
  LogPositions named = *this;
  named.program_id = program_id;
  errno = 0;
  if (!write_file_atomically(*path, named.to_json(), 0640, /*sync=*/false)) {
    int err = errno != 0 ? errno : EIO;
    return errno_error(err);
  }
  metrics::add(metrics::Id::PositionWrites);
  return {};
}

awaitable<PositionsResult<LogPositions>> LogPositions::load(std::filesystem::path root,
                                                            std::string program_id) {
  auto file = log_position_path(root, program_id);
  if (!file) co_return invalid_id_error(program_id);
  auto& slot = program_slot(*file);
  // Under the program's lock: creating a missing file must not race another writer.
  auto guard = co_await slot.lock.lock();
  auto work = [&slot, root = std::move(root), id = std::move(program_id)] {
    auto loaded = load_blocking(root, id);
    // The load may have created the file.
    ++slot.writes;
    if (loaded) loaded->loaded_at_ = slot.writes;
    return loaded;
  };
  auto op = run_blocking(std::move(work));
  co_return co_await std::move(op);
}

awaitable<PositionsResult<void>> LogPositions::save(std::filesystem::path root,
                                                    std::string program_id) const {
  auto file = log_position_path(root, program_id);
  if (!file) co_return invalid_id_error(program_id);
  auto& slot = program_slot(*file);
  auto guard = co_await slot.lock.lock();
  if (loaded_at_ && *loaded_at_ != slot.writes) {
    co_return PositionsError{
        fmt::format("the log positions of program {} changed since they were loaded", program_id)};
  }
  auto work = [&slot, copy = *this, root = std::move(root), id = std::move(program_id)] {
    auto saved = copy.save_blocking(root, id);
    ++slot.writes;
    return saved;
  };
  auto op = run_blocking(std::move(work));
  co_return co_await std::move(op);
}

namespace {

// One load-change-save of a program's file, on the blocking pool in a single hop, under the
// program's lock. `change` returns false to leave the file as it is. A failed load counts as
// an empty value; a failed save is logged at Debug under `log_target`.
template <typename Change>
awaitable<void> modify_positions(const std::filesystem::path& root, const std::string& program_id,
                                 std::string_view log_target, Change change) {
  auto file = log_position_path(root, program_id);
  // An id that would leave the folder has no file: the load and save below refuse it.
  auto& slot = program_slot(file ? *file : root);
  auto guard = co_await slot.lock.lock();
  auto work = [&slot, &root, &program_id, log_target, change = std::move(change)]() mutable {
    auto loaded = LogPositions::load_blocking(root, program_id);
    ++slot.writes;  // the load may have created the file
    // Each rewrite costs the storage a new block and a journal commit: the same value is
    // not written again (a broken file is, so that it becomes readable).
    std::optional<std::string> before;
    if (loaded) before = loaded->to_json();
    LogPositions positions = loaded ? std::move(*loaded) : LogPositions::create(program_id);
    if (!change(positions) || before == positions.to_json()) return;
    auto saved = positions.save_blocking(root, program_id);
    if (!saved) {
      log::debug(log_target, "Error saving log positions for program {}: {}", program_id,
                 saved.error().message);
    }
  };
  auto op = run_blocking(std::move(work));
  co_await std::move(op);
}

// Position = 60 s before `timestamp`, flag cleared; false (and a Debug line) when the
// timestamp is not RFC 3339.
bool move_position(LogPositions& positions, const std::string& timestamp) {
  auto micros = parse_rfc3339_micros(timestamp);
  if (!micros) {
    log::debug(kProgramLogsTarget, "Failed to parse log timestamp: {}", timestamp);
    return false;
  }
  positions.timestamp = std::to_string(*micros - 60 * 1'000'000);
  positions.refresh_tailing = false;
  return true;
}

// A stored position's microseconds; none when it is not a plain decimal number.
std::optional<std::int64_t> parse_position(std::string_view digits) {
  std::int64_t value = 0;
  const auto* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ec != std::errc() || ptr != end || digits.empty()) return std::nullopt;
  return value;
}

}  // namespace

awaitable<void> update_log_position(std::filesystem::path root, std::string program_id,
                                    std::string timestamp) {
  auto change = [&timestamp](LogPositions& positions) {
    return move_position(positions, timestamp);
  };
  co_await modify_positions(root, program_id, kProgramLogsTarget, std::move(change));
}

awaitable<void> advance_log_position(std::filesystem::path root, std::string program_id,
                                     std::string timestamp) {
  auto change = [&timestamp](LogPositions& positions) {
    if (positions.refresh_tailing) return false;
    return move_position(positions, timestamp);
  };
  co_await modify_positions(root, program_id, kProgramLogsTarget, std::move(change));
}

awaitable<void> settle_log_position(std::filesystem::path root, std::string program_id,
                                    std::string timestamp) {
  auto change = [&timestamp](LogPositions& positions) {
    if (positions.refresh_tailing) return false;
    auto nanos = line_position_nanos(timestamp);
    if (!nanos) {
      log::debug(kProgramLogsTarget, "Failed to parse log timestamp: {}", timestamp);
      return false;
    }
    positions.timestamp = std::to_string(micros_rounded_up(*nanos));
    return true;
  };
  co_await modify_positions(root, program_id, kProgramLogsTarget, std::move(change));
}

awaitable<void> confirm_log_position(std::filesystem::path root, std::string program_id,
                                     std::int64_t micros, PositionMove move) {
  auto change = [micros, move](LogPositions& positions) {
    if (move == PositionMove::Forward) {
      if (positions.refresh_tailing) return false;
      auto stored = positions.timestamp ? parse_position(*positions.timestamp) : std::nullopt;
      if (stored && *stored >= micros) return false;
    }
    positions.timestamp = std::to_string(micros);
    positions.refresh_tailing = false;
    return true;
  };
  co_await modify_positions(root, program_id, kProgramLogsTarget, std::move(change));
}

awaitable<void> reset_log_position(std::filesystem::path root, std::string program_id) {
  auto reset =
      reset_log_position(std::move(root), std::move(program_id), std::chrono::system_clock::now());
  co_await std::move(reset);
}

awaitable<void> reset_log_position(std::filesystem::path root, std::string program_id,
                                   std::chrono::system_clock::time_point at) {
  auto change = [at](LogPositions& positions) {
    positions.refresh_tailing = false;
    positions.timestamp = std::to_string(unix_micros(at));
    return true;
  };
  co_await modify_positions(root, program_id, kDeployTarget, std::move(change));
}

}  // namespace zorvane::positions
