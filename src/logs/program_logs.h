#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "channels/channel_manager.h"
#include "core/asio.h"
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
  // rewrite costs the storage a block and a journal commit, and after a crash the replay
  // minute and this interval are what may be sent again. Writes fall on a grid of this
  // period, so that every program's land in one journal commit (the first after a start
  // may come half a period after the one before).
  std::chrono::milliseconds position_interval{60000};
  // A program that has printed nothing for this long has fallen quiet: its newest position
  // is written then, not at the next interval.
  std::chrono::milliseconds quiet_after{5000};
};

// A batch is sent as soon as it holds more than this many messages.
inline constexpr std::size_t kBatchLimit = 99;

// The program-logs task: follows every program of the device that has a container until
// the stop signal is set to true (any write ends the followers). Returns at once when the
// cloud cannot be asked for the device's programs. Every follower has ended when it returns.
awaitable<void> start_program_logs(WatchReceiver<bool> stop, channels::ChannelManagerHandle manager,
                                   LogsTimings timings = {});

// One follower: inspects the program's container and, while it runs, streams its log into
// the program's channel from the stored position. Returns when the container does not run
// at the start or the engine cannot be reached; otherwise runs until cancelled.
awaitable<void> tail_logs(std::string program_id, channels::ChannelManagerHandle manager,
                          LogsTimings timings = {});

// Hands one batch to the program's channel; whether it went out. A failed write moves the
// program's position back to before `first_timestamp`; a program without a channel keeps
// its position.
awaitable<bool> send_batch_logs(std::string program_id, std::vector<std::string> batch,
                                channels::ChannelManagerHandle manager,
                                std::string first_timestamp);

// Sends one "<RFC 3339 timestamp> <message>" line into the program's channel. Succeeds
// without sending when the program has no channel or the line has no space.
awaitable<channels::ChannelResult<void>> send_log(std::string program_id, std::string log_line,
                                                  channels::ChannelManagerHandle manager,
                                                  LogsTimings timings = {});

}  // namespace zorvane::logs
