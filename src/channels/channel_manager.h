#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "channels/channel_api.h"
#include "core/async_mutex.h"
#include "core/keep_alive.h"
#include "net/websocket.h"

namespace zorvane::channels {

inline constexpr std::string_view kProgramLogChannelKind = "program-log-channel";

// The channel manager's failures; each carries one text.
struct ChannelProviderErr {
  enum class Kind {
    WebSocketConnErr,
    UnknownWebSocketTypeReturned,
    CannotSendMsgErr,
    NoChannelFound,
    NoGrants,
    TimeoutErr,
    NoAcknowledgmentErr,
    SocketErr,
  };
  Kind kind;
  std::string detail;

  // "No channel found for the given parameter: abc"
  std::string display() const;
  // NoChannelFound("abc"): the variant and the text as a quoted, escaped string.
  std::string debug() const;
  bool operator==(const ChannelProviderErr&) const = default;
};

template <typename T>
using ChannelResult = boost::system::result<T, ChannelProviderErr>;

inline constexpr std::uint16_t kMaxPingsInFlight = 3;

// One managed channel. Only `pings` changes once the channel is recorded, and only under
// the manager's lock; the stream serialises its own sends.
struct Socket {
  std::shared_ptr<net::WebSocket> stream;
  std::string program_id;
  PingCounter pings;
};

using SocketCell = std::shared_ptr<Socket>;

// The manager's rhythms. Only tests move them.
struct ChannelTimings {
  std::chrono::milliseconds refresh_period{5000};
  std::chrono::milliseconds keep_alive_period{3000};
  std::chrono::milliseconds reposition_pause{2000};
  std::chrono::milliseconds chunk_pause{10};
};

// What the manager tells the log shipping about; each is called on the manager's executor
// and must not block. Unset ones are skipped.
struct ChannelEvents {
  // A channel was added: its program's lines can be shipped now.
  std::function<void()> channel_added;
  // The program's channel missed a ping answer: its lines may be lost, so its read
  // position must stay where it is.
  std::function<void(const std::string& program_id)> channel_silent;
  // A text frame or a pong came on the program's channel: it is being read again.
  std::function<void(const std::string& program_id)> channel_answered;
  // A ping is about to go on the program's channel.
  std::function<void(const std::string& program_id)> channel_pinged;
  // A pong came: it answers the oldest ping still unanswered on that channel, and the
  // channel carried everything written before that ping.
  std::function<void(const std::string& program_id)> channel_ponged;
  // The program's channel was removed: its unanswered pings never will be.
  std::function<void(const std::string& program_id)> channel_removed;
};

inline constexpr std::size_t kChunkSize = 100;

// Holds one client WebSocket per granted channel: opens them from the grants, refreshes
// them every 5 s, pings them every 3 s and drops those that stop answering, reads what the
// cloud sends back and writes the programs' log payloads. One lock guards the table; it is
// never held across I/O or a pause: a channel is copied out of the table, then used.
// Every method may be called from any task at any time. The background tasks belong to
// the manager: stop() ends them, and so (without waiting) does the destructor.
class ChannelManager {
 public:
  ChannelManager();
  explicit ChannelManager(std::shared_ptr<ChannelApiProvider> api, ChannelTimings timings = {},
                          ChannelEvents events = {});
  ChannelManager(ChannelManager&&) noexcept = default;
  ChannelManager& operator=(ChannelManager&&) noexcept = default;
  ~ChannelManager();

  // Opens the granted channels and starts the refresh, keep-alive and message tasks.
  // Every grant is tried; the first that fails is the result. The tasks start anyway, and
  // the refresh task keeps asking at its period until every grant is held.
  awaitable<ChannelResult<void>> initialize();
  // Opens the channels of grants not yet held, in order, each on its own; the first
  // failure is the result.
  awaitable<ChannelResult<void>> update_managed_channels();
  // Opens and records one channel (replacing one of the same name), then tells
  // `channel_added`.
  awaitable<ChannelResult<void>> add_managed_channel(ChannelGrant grant);

  // Writes prepared text messages to the program's channel in chunks of 100. The caller
  // owns the program's read position: a failure is only reported.
  awaitable<ChannelResult<void>> send_program_batch_logs(std::string program_id,
                                                         std::vector<std::string> messages);
  // Wraps one line in a log payload and writes it to the program's channel.
  awaitable<ChannelResult<void>> send_program_log(std::string program_id, std::string message,
                                                  std::string timestamp);

  // Whether the table holds a channel of this name.
  awaitable<bool> has_channel(std::string name);
  awaitable<std::size_t> channel_count();

  // Ends the background tasks, waits for them and drops every channel.
  awaitable<void> stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The one manager, shared by the link that starts it and the log senders; its own lock is
// the only one.
using ChannelManagerHandle = std::shared_ptr<ChannelManager>;

// Opens a channel's WebSocket; the failure is a WebSocketConnErr.
awaitable<ChannelResult<std::shared_ptr<net::WebSocket>>> get_web_socket(std::string url);

// The Debug table of the keep-alive pass.
std::string channel_table_text(const std::vector<std::pair<std::string, std::uint16_t>>& rows);

}  // namespace zorvane::channels
