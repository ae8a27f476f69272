#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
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

// Bytes below 0x20 and 0x7F as "\n", "\r", "\t" or "\xHH".
std::string escape_controls(std::string_view text);
// The same with line breaks kept.
std::string escape_block(std::string_view text);

// Text whose line breaks are its maker's own (a table): passed as an argument, its line
// breaks survive; every piece from outside in it must have gone through escape_controls.
struct Block {
  std::string_view text;
};

// A record whose text is whole already: its control bytes are escaped, line breaks included.
void write_record(Level level, std::string_view target, std::string_view message);
// A record formatted by write(): written as it is.
void write_formatted(Level level, std::string_view target, std::string message);

namespace detail {
struct Escaped {
  std::string_view text;
};
// Text arguments are escaped one by one, so that only the format string's own line breaks
// reach the record: a program's or the cloud's text can neither forge a record nor break one.
template <typename T>
decltype(auto) escaped(const T& value) {
  if constexpr (std::is_same_v<T, Block>) {
    return (value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Escaped{std::string_view(value)};
  } else {
    return (value);
  }
}
}  // namespace detail

template <typename... Args>
void write(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  // The format string was checked against Args where it was written.
  write_formatted(
      level, target,
      fmt::vformat(fmt::string_view(f), fmt::make_format_args(detail::escaped(args)...)));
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

template <>
struct fmt::formatter<zorvane::log::detail::Escaped> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const zorvane::log::detail::Escaped& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(zorvane::log::escape_controls(e.text), ctx);
  }
};

// Control bytes other than line breaks are escaped in a block as well.
template <>
struct fmt::formatter<zorvane::log::Block> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const zorvane::log::Block& b, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(zorvane::log::escape_block(b.text), ctx);
  }
};
