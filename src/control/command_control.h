#pragma once

#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "channels/channel_manager.h"
#include "cloud/agent_api.h"
#include "control/connect.h"
#include "control/dispatch.h"
#include "control/link_mode.h"
#include "core/asio.h"
#include "core/config.h"
#include "core/context.h"
#include "core/shared_cells.h"
#include "core/task_group.h"
#include "core/watch.h"
#include "net/websocket.h"

namespace zorvane::control {

inline constexpr std::uint16_t kMaxLostPings = 3;

// The rhythms of the link. Only tests move them.
struct CommandControlTimings {
  std::chrono::milliseconds online_check{4000};  // c2c_reconnect_time
  std::chrono::milliseconds ping_period{2000};
  // Before the next attempt after a failed authorization or connection.
  std::chrono::milliseconds connect_pause{2000};
  std::chrono::milliseconds program_state_period{5000};
  // Before a program-logs task that ended by itself is replaced.
  std::chrono::milliseconds program_logs_restart_pause{1000};
};

// What the link calls out to; the application wires in the areas that own them.
struct CommandControlHooks {
  MessageHandlers handlers;
  // Started as a task of its own on every change from autonomous to online.
  std::function<awaitable<void>()> get_latest_wireguard_config;
  // Awaited every program-state period while online.
  std::function<awaitable<void>()> send_local_program_state_to_cloud;
  // The program-logs task: runs until its stop signal is set to true.
  std::function<awaitable<void>(WatchReceiver<bool> stop, ChannelManagerHandle manager)>
      start_program_logs;
  // How many restarts of the program-logs task log shipping has asked for, and the way to
  // be told of the next one. Unset: none is ever asked for.
  std::function<std::uint64_t()> program_logs_restarts;
  std::function<void(const std::shared_ptr<ChangeSignal>& changes)> watch_program_logs_restarts;
  // The grants provider of the channel manager; unset: the cloud's, from the configuration.
  std::function<std::shared_ptr<channels::ChannelApiProvider>()> channel_api;
  channels::ChannelTimings channel_timings;
  // Told of channels added, silent and answering (log shipping).
  channels::ChannelEvents channel_events;
};

// Owns the link's tasks and its channel manager: whoever initializes it calls stop().
class CommandControl {
 public:
  // Reads the context's configuration (faults are fatal).
  static CommandControl create(AgentContextPtr context, CommandControlHooks hooks = {},
                               CommandControlTimings timings = {});

  CommandControl(CommandControl&&) noexcept = default;
  CommandControl& operator=(CommandControl&&) noexcept = default;
  ~CommandControl();

  // Starts the link's tasks on the caller's executor and returns once they are started.
  awaitable<boost::system::result<void, std::string>> initialize();

  // The mode that this link alone writes, for everyone else to read.
  ConnectionModeReader mode() const { return mode_->reader(); }

  // Cancels every task of the link, returns once each has ended, then shuts the channel
  // manager down.
  awaitable<void> stop();

 private:
  CommandControl(AgentContextPtr context, CommandControlHooks hooks, CommandControlTimings timings);

  AgentContextPtr context_;
  std::shared_ptr<const CommandControlHooks> hooks_;
  CommandControlTimings timings_;
  std::unique_ptr<TaskGroup> tasks_;
  LinkModeHandle mode_;
  ChannelManagerHandle manager_;
  bool started_ = false;
  bool stopped_ = false;
};

// One authorization with the configuration as it is now: the command-and-control
// credentials, or nothing on any failure. Logs nothing itself.
awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(const cloud::AgentApi& api);

// Task bodies; none returns. `side_tasks` owns the WireGuard fetches that the check starts.
awaitable<void> periodically_check_online_state(AgentContextPtr context, LinkModeHandle mode,
                                                std::shared_ptr<const CommandControlHooks> hooks,
                                                CommandControlTimings timings,
                                                TaskGroup& side_tasks);
// The command-and-control queue link: while online, keeps one consumer connection, reads
// and handles its frames one at a time in arrival order and pings it; a connection that
// stops answering is replaced.
awaitable<void> run_queue_link(AgentContextPtr agent, LinkModeHandle mode, HandlerContext context,
                               std::shared_ptr<const CommandControlHooks> hooks,
                               CommandControlTimings timings);
// Keeps one program-logs task running while online, restarts it when log shipping asks
// for it or when it has ended by itself, and stops it when autonomous. Wakes when the mode
// changes or a restart is asked for instead of polling, and acts only between commands.
awaitable<void> send_program_logs(LinkModeHandle mode, ChannelManagerHandle manager,
                                  std::shared_ptr<const CommandControlHooks> hooks,
                                  CommandControlTimings timings = {});
// Pushes while online, between commands.
awaitable<void> send_program_state_to_cloud(LinkModeHandle mode,
                                            std::shared_ptr<const CommandControlHooks> hooks,
                                            CommandControlTimings timings);

// Handles one text frame of the consumer socket: decode, dispatch, acknowledge. Every
// frame with a readable message id is acknowledged once handled, so that no frame keeps
// one of the queue's delivery slots for ever.
awaitable<void> pre_prepare_message_proc(net::WebSocket& socket, const std::string& text,
                                         const MessageHandlers& handlers, HandlerContext context);

}  // namespace zorvane::control
