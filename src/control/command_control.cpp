#include "control/command_control.h"

#include <atomic>
#include <cassert>

#include "core/agent_status.h"
#include "core/cancel_wait.h"
#include "core/interval.h"
#include "core/keep_alive.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "core/settings.h"
#include "core/task.h"
#include "core/watch.h"
#include "queue/envelope.h"

namespace zorvane::control {

namespace {

awaitable<void> send_ack(net::WebSocket& socket, const std::string& message_id) {
  auto send = socket.send_text(queue::ack_frame(message_id));
  auto ec = co_await std::move(send);
  if (ec) {
    log::error(kCcHandlerTarget, "Failed to send ACK: {}", ec.message());
  } else {
    log::info(kCcHandlerTarget, "Sent ACK for message");
  }
}

// The mode as the link's own tasks read it: after the command in hand, if any, has ended.
awaitable<ConnectionMode> read_between_commands(LinkMode& mode) {
  auto held = co_await mode.hold();
  co_return mode.get();
}

// Returns once the mode is online; true when it had to wait. While autonomous the mode is
// checked again when it changes, not on a timer: an idle device wakes for nothing.
awaitable<bool> wait_until_online(const LinkMode& mode, ChangeSignal& changes) {
  bool waited = false;
  for (;;) {
    auto seen = changes.version();
    if (mode.get() == ConnectionMode::Online) co_return waited;
    waited = true;
    auto wait = changes.wait_past(seen);
    co_await std::move(wait);
  }
}

// Whatever ends the loop that owns it, cancellation included, drops the connection.
struct ClosedOnExit {
  std::shared_ptr<net::WebSocket> socket;
  ~ClosedOnExit() { socket->close(); }
};

// One connection, owned by this loop until it dies: it takes the frames one at a time in
// arrival order and sends the pings from its own deadline, so nothing else touches the
// socket or the lost-ping count.
awaitable<void> serve_connection(net::WebSocket& socket, LinkMode& mode, ChangeSignal& changes,
                                 const HandlerContext& context, const CommandControlHooks& hooks,
                                 const CommandControlTimings& timings) {
  using Clock = std::chrono::steady_clock;
  const KeepAlive keep_alive{timings.ping_period, kMaxLostPings};
  PingCounter pings(keep_alive);
  const auto ping_due = [&] { return keep_alive.next_ping(Clock::now()); };
  auto next_ping = ping_due();
  std::optional<net::WsFrame> frame;  // kept when the mode turned autonomous as it arrived
  bool peer_gone = false;             // as before: the pings find a dead connection out
  for (;;) {
    if (co_await wait_until_online(mode, changes)) next_ping = ping_due();
    const auto now = Clock::now();
    if (!frame && now < next_ping) {
      if (peer_gone) {
        co_await sleep_for(next_ping - now);
      } else {
        auto read = socket.next_frame_until(next_ping);
        frame = co_await std::move(read);
        if (frame &&
            (frame->kind == net::WsFrame::Kind::Error || frame->kind == net::WsFrame::Kind::End)) {
          peer_gone = true;
          frame.reset();
        }
        if (!frame) continue;
      }
    }
    // The mode cannot change while a command is handled or a ping is sent: a handler runs
    // under the mode its command arrived in.
    auto mode_held = co_await mode.hold();
    if (mode.get() == ConnectionMode::Autonomous) continue;
    if (frame) {
      auto arrived = std::move(*frame);
      frame.reset();
      if (arrived.kind == net::WsFrame::Kind::Text) {
        auto handle = pre_prepare_message_proc(socket, arrived.data, hooks.handlers, context);
        co_await std::move(handle);
      } else if (arrived.kind == net::WsFrame::Kind::Pong) {
        // Only pongs not yet accounted for: a stale one would hide a lost ping.
        if (socket.take_pongs() > 0) pings.answered();
      }
      continue;
    }
    // A Pong that has arrived answers the earlier pings, even while text frames that came
    // before it still wait to be handled.
    if (socket.take_pongs() > 0) pings.answered();
    // The ping that finds the misses used up still goes out; a failed send is logged instead.
    const auto decision = pings.ping_due();
    auto ec = co_await socket.send_ping();
    next_ping = ping_due();
    if (ec) {
      log::info(kCcHandlerTarget, "Could not send a ping: {}", ec.message());
      co_return;
    }
    if (decision == PingCounter::Decision::GiveUp) {
      log::info(kCcHandlerTarget, "Maximum pings of {} lost", kMaxLostPings);
      co_return;
    }
  }
}

}  // namespace

CommandControl::CommandControl(AgentContextPtr context, CommandControlHooks hooks,
                               CommandControlTimings timings)
    : context_(std::move(context)),
      hooks_(std::make_shared<const CommandControlHooks>(std::move(hooks))),
      timings_(timings),
      tasks_(std::make_unique<TaskGroup>()),
      mode_(std::make_shared<LinkMode>()) {}

// A moved-from link owns nothing.
CommandControl::~CommandControl() {
  assert(tasks_ == nullptr || !started_ || stopped_);
}

CommandControl CommandControl::create(AgentContextPtr context, CommandControlHooks hooks,
                                      CommandControlTimings timings) {
  // Read once here so that a broken file ends the agent before any task starts; every
  // authorization reads it afresh.
  (void)context->config->read();
  return CommandControl(std::move(context), std::move(hooks), timings);
}

awaitable<boost::system::result<void, std::string>> CommandControl::initialize() {
  auto ex = co_await asio::this_coro::executor;
  const auto& mode = mode_;
  started_ = true;
  log::info(kCcTarget, "Parameter 'c2c_reconnect_time' set to {} seconds",
            std::chrono::duration_cast<std::chrono::seconds>(timings_.online_check).count());

  tasks_->start(ex, "periodically_check_online_state",
                periodically_check_online_state(context_, mode, hooks_, timings_, *tasks_));

  std::shared_ptr<channels::ChannelApiProvider> api =
      hooks_->channel_api ? hooks_->channel_api()
                          : std::make_shared<channels::ChannelApiClient>(
                                context_->config->read(), context_->settings.api_base_url);
  manager_ = std::make_shared<channels::ChannelManager>(std::move(api), hooks_->channel_timings,
                                                        hooks_->channel_events);
  auto init = manager_->initialize();
  auto initialized = co_await std::move(init);
  if (!initialized) {
    log::error(kCcTarget, "Failed to initialize channel manager: {}", initialized.error().debug());
  } else {
    log::info(kCcTarget, "Channel manager initialized successfully.");
  }
  HandlerContext context{manager_};

  tasks_->start(ex, "queue link", run_queue_link(context_, mode, context, hooks_, timings_));
  tasks_->start(ex, "send_program_logs", send_program_logs(mode, manager_, hooks_, timings_));
  tasks_->start(ex, "send_program_state_to_cloud",
                send_program_state_to_cloud(mode, hooks_, timings_));
  co_return boost::system::result<void, std::string>();
}

awaitable<void> CommandControl::stop() {
  stopped_ = true;
  auto cancel = cancel_and_wait(*tasks_);
  co_await std::move(cancel);
  if (manager_) {
    auto stop = manager_->stop();
    co_await std::move(stop);
  }
}

awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud(const cloud::AgentApi& api) {
  auto authorize = api.authorize();
  auto response = co_await std::move(authorize);
  if (!response) co_return std::nullopt;
  co_return ApiSocketCreds{response->command_and_control_channel.channel,
                           response->command_and_control_channel.token};
}

awaitable<void> periodically_check_online_state(AgentContextPtr context, LinkModeHandle mode,
                                                std::shared_ptr<const CommandControlHooks> hooks,
                                                CommandControlTimings timings,
                                                TaskGroup& side_tasks) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, timings.online_check);
  for (;;) {
    co_await interval.tick();
    auto creds = co_await authenticate_to_cloud(*context->cloud);
    agent_status::note_authorization(creds.has_value());
    metrics::add(metrics::Id::Authorizations, creds ? "ok" : "failed");
    // Each read and write waits for the command in hand, if any, to end.
    if (!creds) {
      auto held = co_await mode->hold();
      if (mode->get() == ConnectionMode::Online) {
        log::info(kCcHandlerTarget, "Transitioning from online mode to autonomous mode.");
      }
      mode->publish(held, ConnectionMode::Autonomous);
      continue;
    }
    if (co_await read_between_commands(*mode) == ConnectionMode::Autonomous) {
      log::info(kCcHandlerTarget, "Transitioning from autonomous mode to online mode.");
      if (hooks->get_latest_wireguard_config) {
        side_tasks.start(ex, "get_latest_wireguard_config", hooks->get_latest_wireguard_config());
      }
    }
    auto held = co_await mode->hold();
    mode->publish(held, ConnectionMode::Online);
  }
}

awaitable<void> run_queue_link(AgentContextPtr agent, LinkModeHandle mode, HandlerContext context,
                               std::shared_ptr<const CommandControlHooks> hooks,
                               CommandControlTimings timings) {
  auto changes = std::make_shared<ChangeSignal>();
  mode->subscribe(changes);
  for (;;) {
    co_await wait_until_online(*mode, *changes);
    log::info(kCcHandlerTarget, "Reconnecting");
    auto creds = co_await authenticate_to_cloud(*agent->cloud);
    std::shared_ptr<net::WebSocket> socket;
    if (!creds) {
      log::error(kCcHandlerTarget, "Cannot connect to API to open command and control link.");
    } else {
      log::info(kCcHandlerTarget, "Connecting to command and control channel {} at {}",
                creds->channel, agent->settings.queue_consumer_base_url);
      auto connect =
          create_web_socket_client(agent->settings.queue_consumer_base_url, std::move(*creds));
      socket = co_await std::move(connect);
    }
    if (!socket) {
      co_await sleep_for(timings.connect_pause);
      continue;
    }
    ClosedOnExit owned{socket};
    metrics::add(metrics::Id::CommandLinkOpened);
    auto serve = serve_connection(*socket, *mode, *changes, context, *hooks, timings);
    co_await std::move(serve);
    metrics::add(metrics::Id::CommandLinkLost);
  }
}

namespace {

// The running program-logs task, the writing side of its stop signal, and whether its body
// has returned (set before the loop is woken, so the loop never misses the end).
struct ProgramLogsTask {
  JoinHandle handle;
  WatchSender<bool> stop;
  std::shared_ptr<std::atomic<bool>> ended;
};

awaitable<void> stop_program_logs(ProgramLogsTask task, bool restarting) {
  if (task.stop.send(true)) {
    if (restarting) {
      log::debug(kCcHandlerTarget,
                 "Sent shutdown signal to program logs task to refresh the logs for any "
                 "deployment, stopping or starting of programs");
    } else {
      log::debug(kCcHandlerTarget, "Sent shutdown signal to program logs task.");
    }
  }
  auto join = task.handle.join();
  auto joined = co_await std::move(join);
  if (!joined) {
    log::error(kCcHandlerTarget, "Program logs task failed to finish gracefully: {}",
               joined.error());
  } else if (restarting) {
    log::debug(kCcHandlerTarget, "Program logs task stopped gracefully and will be restarted.");
  } else {
    log::debug(kCcHandlerTarget, "Program logs task stopped gracefully.");
  }
}

awaitable<void> notify_when_done(awaitable<void> body, std::shared_ptr<std::atomic<bool>> ended,
                                 std::shared_ptr<ChangeSignal> changes) {
  try {
    co_await std::move(body);
  } catch (...) {
    *ended = true;
    changes->notify();
    throw;
  }
  *ended = true;
  changes->notify();
}

}  // namespace

awaitable<void> send_program_logs(LinkModeHandle mode, ChannelManagerHandle manager,
                                  std::shared_ptr<const CommandControlHooks> hooks,
                                  CommandControlTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  // Every change of the mode, by whoever makes it, each restart asked for and the end of
  // the task wake this loop at once.
  auto changes = std::make_shared<ChangeSignal>();
  mode->subscribe(changes);
  if (hooks->watch_program_logs_restarts) hooks->watch_program_logs_restarts(changes);
  const auto restarts_asked = [&hooks] {
    return hooks->program_logs_restarts ? hooks->program_logs_restarts() : std::uint64_t(0);
  };
  // The restarts asked for when the running task started: any later one restarts it.
  std::uint64_t started_at = 0;
  std::optional<ProgramLogsTask> running;
  std::exception_ptr cancelled;
  try {
    for (;;) {
      auto seen = changes->version();
      if (running && *running->ended) {
        // Ended by itself (a failed device-programs query, say): it counts as not running.
        // The pause keeps a task that fails at once from querying the cloud in a loop.
        auto task = std::move(*running);
        running.reset();
        auto join = task.handle.join();
        if (auto joined = co_await std::move(join); !joined) {
          log::error(kCcHandlerTarget, "Program logs task failed to finish gracefully: {}",
                     joined.error());
        }
        co_await sleep_for(timings.program_logs_restart_pause);
        continue;
      }
      auto current_mode = co_await read_between_commands(*mode);
      if (current_mode == ConnectionMode::Online) {
        const std::uint64_t asked = restarts_asked();
        if (asked != started_at && running) {
          auto task = std::move(*running);
          running.reset();
          auto stop = stop_program_logs(std::move(task), true);
          co_await std::move(stop);
        }
        if (!running && hooks->start_program_logs) {
          auto [sender, receiver] = make_watch(false);
          started_at = asked;
          auto ended = std::make_shared<std::atomic<bool>>(false);
          auto body = notify_when_done(hooks->start_program_logs(std::move(receiver), manager),
                                       ended, changes);
          running.emplace(ProgramLogsTask{spawn_joinable(ex, "program logs", std::move(body)),
                                          std::move(sender), std::move(ended)});
        }
      } else if (running) {
        auto task = std::move(*running);
        running.reset();
        auto stop = stop_program_logs(std::move(task), false);
        co_await std::move(stop);
      }
      auto wait = changes->wait_past(seen);
      co_await std::move(wait);
    }
  } catch (...) {
    cancelled = std::current_exception();
  }
  // The program-logs task does not outlive this loop: stopped quietly and waited for.
  if (running) {
    co_await asio::this_coro::reset_cancellation_state();
    running->stop.send(true);
    auto join = running->handle.join();
    co_await std::move(join);
  }
  std::rethrow_exception(cancelled);
}

awaitable<void> send_program_state_to_cloud(LinkModeHandle mode,
                                            std::shared_ptr<const CommandControlHooks> hooks,
                                            CommandControlTimings timings) {
  Interval interval(co_await asio::this_coro::executor, timings.program_state_period);
  for (;;) {
    co_await interval.tick();
    auto current = co_await read_between_commands(*mode);
    if (current != ConnectionMode::Online) continue;
    if (hooks->send_local_program_state_to_cloud) {
      auto push = hooks->send_local_program_state_to_cloud();
      co_await std::move(push);
    }
  }
}

awaitable<void> pre_prepare_message_proc(net::WebSocket& socket, const std::string& text,
                                         const MessageHandlers& handlers, HandlerContext context) {
  auto envelope = queue::MessageEnvelope::parse(text);
  if (!envelope) {
    log::info(kCcHandlerTarget, "Unable to decode JSON");
    if (auto id = queue::find_message_id(text)) co_await send_ack(socket, *id);
    co_return;
  }
  auto decoded = envelope->decode_payload();
  if (!decoded) {
    log::info(kCcHandlerTarget, "Error: {}", decoded.error());
    co_await send_ack(socket, envelope->message_id);
    co_return;
  }
  try {
    co_await parse_and_switch_message(*decoded, handlers, std::move(context));
  } catch (const std::exception& e) {
    // A handler that throws must take neither the reader nor a delivery slot with it.
    log::error(kCcHandlerTarget, "Handling a message failed: {}", e.what());
  }
  co_await send_ack(socket, envelope->message_id);
}

}  // namespace zorvane::control
