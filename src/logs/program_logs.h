#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "channels/channel_manager.h"
#include "core/asio.h"
#include "core/async_mutex.h"
#include "core/context.h"
#include "core/watch.h"

namespace zorvane::logs {

// The rhythms of log tailing. Only tests move them.
struct LogsTimings {
  // Wait before reopening a stream from a stored position.
  std::chrono::milliseconds backtrack_pause{6000};
  // The follower's timer; also its pace for noticing a restarted container.
  std::chrono::milliseconds tick{1000};
  // A batch goes out once this long has passed since the last send.
  std::chrono::milliseconds batch_age{1000};
  // The follower's pause after each batch hand-over (and send_log's after a line).
  std::chrono::milliseconds send_pause{500};
  // The least time between two writes of a program's stored position while it prints: a
  // rewrite costs the storage a block and its share of a journal commit (about 4 KiB), and
  // after a crash the replay minute and this interval are what may be sent again. 90 s keeps
  // ten busy programs under 50 MB a day (once a minute measured 56 MB). Writes fall on a
  // grid of this period, so that every program's land in one journal commit (the first
  // after a start may come half a period after the one before).
  std::chrono::milliseconds position_interval{90000};
  // A program that has printed nothing for this long has fallen quiet: its newest position
  // is written then, not at the next interval.
  std::chrono::milliseconds quiet_after{5000};
};

// A batch is sent as soon as it holds more than this many messages.
inline constexpr std::size_t kBatchLimit = 99;

// The programs whose read position must stay where it is: their channel missed a ping
// answer, so lines sent since may be lost. Set and cleared by the channels' events, read
// by the followers; nothing of it goes through the position files.
// Beside the holds, what each program's channel is known to have carried: a ping takes a
// note of the newest line handed over before it, and its pong confirms that line. A
// follower that stops, or whose send fails, puts the position there: never past a line
// whose delivery is uncertain, and never further back than the pings need.
class RepositionFlags {
 public:
  void hold(const std::string& program_id);
  void release(const std::string& program_id);
  bool held(const std::string& program_id) const;

  // A follower opened a stream: nothing of it has been handed over yet.
  void stream_opened(const std::string& program_id);
  // A line (RFC 3339 timestamp) and all before it in the stream went into the channel.
  void handed_over(const std::string& program_id, const std::string& timestamp);
  void pinged(const std::string& program_id);
  void ponged(const std::string& program_id);
  void channel_removed(const std::string& program_id);
  // Lines up to here are not to be sent (again): the program was started then.
  void floor(const std::string& program_id, std::int64_t micros);
  // The newest line known to have arrived, in microseconds rounded up; none before the
  // first pong.
  std::optional<std::int64_t> confirmed(const std::string& program_id) const;

 private:
  struct Carried {
    std::optional<std::int64_t> handed_over;             // ns; since the stream opened
    std::deque<std::optional<std::int64_t>> unanswered;  // per ping, oldest first
    std::optional<std::int64_t> confirmed;               // ns
    bool cut = false;  // the channel was removed since the stream opened
  };
  mutable std::mutex mutex_;
  std::set<std::string> held_;
  std::map<std::string, Carried> carried_;
};

// The one owner of log shipping: the followers (through the program-logs task it runs),
// their read positions and the re-position flags. Other areas call it; only its followers
// and its own calls below write a program's position. Built once by the application.
class LogShipper {
 public:
  explicit LogShipper(AgentContextPtr context, LogsTimings timings = {});

  // The program-logs task with this shipper's followers: see start_program_logs.
  awaitable<void> run(WatchReceiver<bool> stop, channels::ChannelManagerHandle manager);

  // The set of programs or channels changed: the program-logs task is to start over, so
  // that every follower stops (writing its newest position) and new ones start.
  void restart();
  // How many restarts were asked for; `changes` is notified at each one.
  std::uint64_t restarts() const;
  void watch_restarts(const std::shared_ptr<ChangeSignal>& changes);

  // The channel manager's events, bound to this shipper.
  channels::ChannelEvents channel_events();

  // The program's container was started at `at`: its log is read from there (no margin,
  // the flag released); a save failure is logged under the deploy target.
  awaitable<void> program_started(std::string program_id, std::chrono::system_clock::time_point at);

  // send_log with this shipper's positions.
  awaitable<channels::ChannelResult<void>> send_log(std::string program_id, std::string log_line,
                                                    channels::ChannelManagerHandle manager);

  const std::shared_ptr<RepositionFlags>& flags() const { return flags_; }

 private:
  struct Restarts;
  static void ask_restart(Restarts& restarts);
  AgentContextPtr context_;
  LogsTimings timings_;
  std::shared_ptr<RepositionFlags> flags_;
  std::shared_ptr<Restarts> restarts_;
};

// The program-logs task: follows every program of the device that has a container until
// the stop signal is set to true (any write ends the followers). Returns at once when the
// cloud cannot be asked for the device's programs. Every follower has ended when it returns.
awaitable<void> start_program_logs(AgentContextPtr context, WatchReceiver<bool> stop,
                                   channels::ChannelManagerHandle manager, LogsTimings timings = {},
                                   std::shared_ptr<RepositionFlags> flags = nullptr);

// One follower: inspects the program's container and, while it runs, streams its log into
// the program's channel from the stored position. Returns when the container does not run
// at the start or the engine cannot be reached; otherwise runs until cancelled. The
// position is not moved while `flags` holds the program.
awaitable<void> tail_logs(AgentContextPtr context, std::string program_id,
                          channels::ChannelManagerHandle manager, LogsTimings timings = {},
                          std::shared_ptr<RepositionFlags> flags = nullptr);

// Hands one batch to the program's channel; whether it went out. A failed write moves the
// program's position back to the newest line `flags` knows arrived (and lowers its hold),
// or without that to a minute before `first_timestamp`; a program without a channel keeps
// its position.
awaitable<bool> send_batch_logs(std::filesystem::path programs_root, std::string program_id,
                                std::vector<std::string> batch,
                                channels::ChannelManagerHandle manager, std::string first_timestamp,
                                std::shared_ptr<RepositionFlags> flags = nullptr);

// Sends one "<RFC 3339 timestamp> <message>" line into the program's channel. Succeeds
// without sending when the program has no channel or the line has no space. A failed
// send moves the program's position (below `programs_root`) to a minute before the line.
awaitable<channels::ChannelResult<void>> send_log(std::filesystem::path programs_root,
                                                  std::string program_id, std::string log_line,
                                                  channels::ChannelManagerHandle manager,
                                                  LogsTimings timings = {});

}  // namespace zorvane::logs
