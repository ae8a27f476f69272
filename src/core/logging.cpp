#include "core/logging.h"

#include <signal.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/log_hold.h"
#include "core/time.h"

namespace zorvane::log {

namespace {

// Library families that never reach the log, whatever LOG_FILTER_LEVEL says.
constexpr std::string_view kSilencedFamilies[] = {
    "mqtt",                     // MQTT client
    "zorvane::net",             // HTTP / WebSocket client transport
    "zorvane::docker::client",  // Docker Engine API client transport
    "wmi",                      // Windows management instrumentation
};

bool has_prefix(std::string_view target, std::string_view family) {
  if (!target.starts_with(family)) return false;
  return target.size() == family.size() || target.substr(family.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::trace:
      return Level::Trace;
    default:
      return Level::Info;
  }
}

// Records held on the loop thread while a hold is set up there (HoldOnLoopThread).
thread_local const std::function<void()>* t_schedule_flush = nullptr;

// Writes every byte of `data` to stderr; a failing stderr loses the rest, as fwrite would.
void write_all(const char* data, std::size_t size) {
  while (size > 0) {
    auto n = ::write(STDERR_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// stderr, one write per record, except on a thread that holds its records: those wait
// until the flush it scheduled, or until anything else is written (which writes them first,
// so the order of the lines stays the order of the records).
class StderrSink final : public spdlog::sinks::sink {
 public:
  // Beyond this, held records are written at once.
  static constexpr std::size_t kMaxHeld = 64 * 1024;

  void log(const spdlog::details::log_msg& msg) override {
    // Formatted straight into a string, without the copy through spdlog's buffer.
    const auto line = format_line(msg.time, from_spdlog(msg.level),
                                  std::string_view(msg.payload.data(), msg.payload.size()));
    bool schedule = false;
    {
      std::lock_guard l(mutex_);
      {
        HeldChange change(*this);
        held_.append(line.data(), line.size());
      }
      if (t_schedule_flush == nullptr || held_.size() > kMaxHeld) {
        write_held();
        return;
      }
      schedule = !flush_scheduled_;
      flush_scheduled_ = true;
    }
    // Outside the lock: the flush may run before this returns.
    if (schedule) (*t_schedule_flush)();
  }

  void flush() override {
    std::lock_guard l(mutex_);
    write_held();
  }

  // From a signal handler, so only write(2): no lock, no allocation, nothing freed. A signal
  // that interrupted a change of the held text (this thread's, or another's) writes nothing,
  // as the text may be half-moved.
  void flush_from_signal() {
    if (changing_.exchange(true, std::memory_order_acquire)) return;
    write_all(held_.data(), held_.size());
    // Left taken: the process is ending, and no writer may move the text written above.
  }

  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  ~StderrSink() override;

 private:
  // Marks held_ as being changed for the signal handler. A writer meets it taken only when a
  // handler is writing just before the process ends, so waiting for it costs nothing.
  class HeldChange {
   public:
    explicit HeldChange(StderrSink& sink) : sink_(sink) {
      while (sink_.changing_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    ~HeldChange() { sink_.changing_.store(false, std::memory_order_release); }
    HeldChange(const HeldChange&) = delete;
    HeldChange& operator=(const HeldChange&) = delete;

   private:
    StderrSink& sink_;
  };

  // With mutex_ held.
  void write_held() {
    write_all(held_.data(), held_.size());
    {
      HeldChange change(*this);
      held_.clear();
      if (held_.capacity() > kMaxHeld) held_.shrink_to_fit();
    }
    flush_scheduled_ = false;
  }

  std::mutex mutex_;
  std::string held_;              // guarded by mutex_, and changed only under HeldChange
  bool flush_scheduled_ = false;  // guarded by mutex_
  std::atomic<bool> changing_{false};
  static_assert(std::atomic<bool>::is_always_lock_free);
};

// For the signal handler; null once the sink is gone.
std::atomic<StderrSink*> g_sink{nullptr};

StderrSink::~StderrSink() {
  g_sink = nullptr;
  flush();
}

std::shared_ptr<spdlog::logger>& logger() {
  static std::shared_ptr<spdlog::logger> instance = [] {
    auto sink = std::make_shared<StderrSink>();
    g_sink = sink.get();
    auto l = std::make_shared<spdlog::logger>("zorvane", std::move(sink));
    l->set_level(spdlog::level::trace);  // filtering is ours, by target
    return l;
  }();
  return instance;
}

// Signals that end the process by default: what is held is written before it ends.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT,
                                  SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void flush_and_end(int signal) {
  if (auto* sink = g_sink.load()) sink->flush_from_signal();
  // SA_RESETHAND restored the default action: the signal ends the process as it would have.
  ::raise(signal);
}

void flush_on_ending_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal : kEndingSignals) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_handler = flush_and_end;
      action.sa_flags = SA_RESETHAND | SA_NODEFER;
      sigemptyset(&action.sa_mask);
      ::sigaction(signal, &action, nullptr);
    }
  });
}

}  // namespace

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

namespace {

std::mutex g_capture_mutex;
// Read without the lock, so that a record the filter drops costs no lock.
std::atomic<int> g_capture_count{0};
std::vector<std::shared_ptr<Capture::State>>& captures() {
  static std::vector<std::shared_ptr<Capture::State>> list;
  return list;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

Level parse_filter_level(const char* value) {
  if (value == nullptr) return Level::Info;
  std::string_view v(value);
  if (v == "error") return Level::Error;
  if (v == "warn") return Level::Warn;
  if (v == "info") return Level::Info;
  if (v == "debug") return Level::Debug;
  if (v == "trace") return Level::Trace;
  return Level::Info;
}

Level filter_level() {
  static const Level level = parse_filter_level(std::getenv("LOG_FILTER_LEVEL"));
  return level;
}

bool enabled(Level level, std::string_view target) {
  for (auto family : kSilencedFamilies) {
    if (has_prefix(target, family)) return false;
  }
  if (level <= filter_level()) return true;
  return g_capture_count.load(std::memory_order_relaxed) > 0;
}

void init() {
  (void)logger();
}

void flush() {
  logger()->flush();
}

namespace {

// The line's time has whole seconds, and most lines share their second with the one before:
// the text is formatted once per second and thread.
std::string_view stamp_of(std::chrono::system_clock::time_point when) {
  struct Cached {
    std::chrono::sys_seconds second{std::chrono::sys_seconds::min()};
    std::string text;
  };
  thread_local Cached cached;
  const auto second = std::chrono::floor<std::chrono::seconds>(when);
  if (second != cached.second) {
    cached.text = rfc3339_utc_seconds(when);
    cached.second = second;
  }
  return cached.text;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view message) {
  constexpr std::string_view kTag = " [Zorvane Agent] ";
  const auto stamp = stamp_of(when);
  const auto name = level_name(level);
  std::string line;
  line.reserve(stamp.size() + kTag.size() + name.size() + 2 + message.size() + 1);
  line.append(stamp).append(kTag).append(name).append(": ").append(message) += '\n';
  return line;
}

namespace {

std::string escape(std::string_view text, bool keep_line_breaks) {
  auto is_control = [keep_line_breaks](unsigned char c) {
    return (c < 0x20 && !(keep_line_breaks && c == '\n')) || c == 0x7f;
  };
  if (std::none_of(text.begin(), text.end(), is_control)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!is_control(c)) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  return escape(text, false);
}

std::string escape_block(std::string_view text) {
  return escape(text, true);
}

void write_record(Level level, std::string_view target, std::string_view message) {
  write_formatted(level, target, escape_controls(message));
}

void write_formatted(Level level, std::string_view target, std::string message) {
  if (g_capture_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(g_capture_mutex);
    for (auto& c : captures()) {
      std::lock_guard l(c->mutex);
      c->records.push_back(Capture::Record{level, std::string(target), message});
    }
  }
  for (auto family : kSilencedFamilies) {
    if (has_prefix(target, family)) return;
  }
  if (level <= filter_level()) logger()->log(to_spdlog(level), spdlog::string_view_t(message));
}

HoldOnLoopThread::HoldOnLoopThread(std::function<void()> schedule_flush)
    : schedule_flush_(std::move(schedule_flush)) {
  init();
  flush_on_ending_signals();
  t_schedule_flush = &schedule_flush_;
}

HoldOnLoopThread::~HoldOnLoopThread() {
  t_schedule_flush = nullptr;
  flush();
}

Capture::Capture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(g_capture_mutex);
  captures().push_back(state_);
  ++g_capture_count;
}

Capture::~Capture() {
  std::lock_guard lock(g_capture_mutex);
  std::erase(captures(), state_);
  --g_capture_count;
}

std::vector<Capture::Record> Capture::records() const {
  std::lock_guard l(state_->mutex);
  return state_->records;
}

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.message);
  return out;
}

std::size_t Capture::count(std::string_view message) const {
  std::lock_guard l(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                                [&](auto& r) { return r.message == message; }));
}

bool Capture::wait_for(std::string_view message, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(message)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return contains(message);
}

}  // namespace zorvane::log
