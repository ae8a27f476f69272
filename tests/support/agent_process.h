#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane::test {

// The agent binary (or another test program) run as a real process in a working folder of
// its own, its standard error captured to a file that tests can poll.
class AgentProcess {
 public:
  AgentProcess(std::filesystem::path workdir, std::vector<std::string> args,
               std::map<std::string, std::string> env = {}, std::string binary = ZORVANE_AGENT_BIN);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string stderr_text() const;
  std::string stdout_text() const;
  std::vector<std::string> stderr_lines() const;
  // Polls stderr until a line contains `needle`.
  bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) const;
  std::size_t count_lines(const std::string& needle) const;
  // Exit status if the process ended within the timeout; -1 for a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // The signal that ended the process, once wait_exit saw it end; 0 for a normal exit.
  int term_signal() const { return term_signal_; }
  bool running();
  void kill();
  // Resident set size in KiB from /proc; the anonymous part (heap, stacks) alone leaves out the
  // pages of the binary and its libraries, which grow as new code paths first run.
  long rss_kib() const { return status_kib("VmRSS:"); }
  long anon_rss_kib() const { return status_kib("RssAnon:"); }
  // CPU time used so far (utime + stime from /proc), in clock ticks; with `children`, that
  // of its ended and collected child processes (cutime + cstime) instead.
  long cpu_ticks(bool children = false) const;
  // CPU time of its live threads in nanoseconds (/proc/<pid>/task/*/schedstat): exact where
  // clock ticks are too coarse for an idle process.
  long long cpu_ns() const;
  // Voluntary context switches (wake-ups after a sleep) of each live thread, by thread id,
  // with the thread's name.
  std::map<std::string, std::pair<std::string, long>> thread_wakeups() const;
  // The wake-ups of the threads in `after` since `before` (a thread new in `after` counts
  // from zero).
  static long wakeups_between(const std::map<std::string, std::pair<std::string, long>>& before,
                              const std::map<std::string, std::pair<std::string, long>>& after);

 private:
  // A "<field> <n> kB" line of /proc/<pid>/status; -1 when absent.
  long status_kib(std::string_view field) const;
  std::filesystem::path workdir_;
  std::filesystem::path stderr_path_;
  std::filesystem::path stdout_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int term_signal_ = 0;
};

// A fresh temporary folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes a file below the folder, creating parent folders.
  void write(const std::filesystem::path& rel, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// Runs the current test with the process's working folder moved there; restores it after.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& to);
  ~ScopedChdir();

 private:
  std::filesystem::path old_;
};

}  // namespace zorvane::test
