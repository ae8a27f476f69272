#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::log {

// Ordered from least to most verbose; a record passes when its level <= the target's level.
enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Maps the exact, case-sensitive value of LOG_FILTER_LEVEL; anything else is Info.
Level parse_filter_level(const char* value);

// LOG_FILTER_LEVEL, read from the environment once, on first use.
Level filter_level();

// Whether a record of this level and target is written. Targets of the silenced
// library families never pass; every other target uses filter_level().
bool enabled(Level level, std::string_view target);

// Installs the process-wide logger (stderr). Idempotent; logging before it also works.
void init();
void flush();

// "2024-05-01T12:34:56Z [Zorvane Agent] INFO: message"
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view message);

void write_record(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write_record(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  write(Level::Trace, target, f, std::forward<Args>(args)...);
}

// Collects every record written while it lives (whatever the filter says), for tests
// that assert on log lines in-process.
class Capture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };

  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  std::size_t count(std::string_view message) const;
  bool contains(std::string_view message) const { return count(message) > 0; }
  // Polls until a record with exactly this message was seen or the deadline passed.
  bool wait_for(std::string_view message, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvane::log
