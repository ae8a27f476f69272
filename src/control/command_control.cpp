#include "control/command_control.h"

#include "core/agent_status.h"
#include "core/interval.h"
#include "core/log_targets.h"
#include "core/logging.h"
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

bool is_autonomous(const Locked<ConnectionMode>& mode) {
  return mode.value == ConnectionMode::Autonomous;
}

}  // namespace

CommandControl CommandControl::create(CommandControlHooks hooks, CommandControlTimings timings) {
  // Read once here so that a broken file ends the agent before any task starts; every
  // authorization reads it afresh.
  (void)AgentConfig::create();
  return CommandControl(std::move(hooks), timings);
}

awaitable<boost::system::result<void, std::string>> CommandControl::initialize(
    ConnectionModeCell mode, ProgramLogsCurrentCell program_logs_current) {
  auto ex = co_await asio::this_coro::executor;
  log::info(kCcTarget, "Parameter 'c2c_reconnect_time' set to {} seconds",
            std::chrono::duration_cast<std::chrono::seconds>(timings_.online_check).count());

  spawn_task(ex, "periodically_check_online_state",
             periodically_check_online_state(mode, hooks_, timings_));

  std::shared_ptr<channels::ChannelApiProvider> api =
      hooks_->channel_api ? hooks_->channel_api()
                          : std::make_shared<channels::ChannelApiClient>(AgentConfig::create());
  auto manager = std::make_shared<Locked<channels::ChannelManager>>(
      channels::ChannelManager(std::move(api), hooks_->channel_timings));
  {
    auto guard = co_await manager->mutex.lock();
    auto init = manager->value.initialize(program_logs_current);
    auto initialized = co_await std::move(init);
    if (!initialized) {
      log::error(kCcTarget, "Failed to initialize channel manager: {}",
                 initialized.error().debug());
    } else {
      log::info(kCcTarget, "Channel manager initialized successfully.");
    }
  }
  HandlerContext context{manager, program_logs_current};

  start_queue_worker_loop(ex, mode, context, hooks_, timings_);

  spawn_task(ex, "send_program_logs",
             send_program_logs(mode, manager, program_logs_current, hooks_));

  spawn_task(ex, "send_program_state_to_cloud", send_program_state_to_cloud(mode, hooks_, timings_));
  co_return boost::system::result<void, std::string>();
}

awaitable<std::optional<ApiSocketCreds>> authenticate_to_cloud() {
  auto api = cloud::AgentApi::create();
  auto response = co_await api.authorize();
  if (!response) co_return std::nullopt;
  co_return ApiSocketCreds{response->command_and_control_channel.channel,
                                  response->command_and_control_channel.token};
}

awaitable<void> periodically_check_online_state(ConnectionModeCell mode,
                                                std::shared_ptr<const CommandControlHooks> hooks,
                                                CommandControlTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, timings.online_check);
  for (;;) {
    co_await interval.tick();
    auto creds = co_await authenticate_to_cloud();
    agent_status::note_authorization(creds.has_value());
    if (!creds) {
      auto guard = co_await mode->mutex.lock();
      if (mode->value == ConnectionMode::Online) {
        log::info(kCcHandlerTarget, "Transitioning from online mode to autonomous mode.");
      }
      mode->value = ConnectionMode::Autonomous;
      agent_status::note_mode(ConnectionMode::Autonomous);
      continue;
    }
    bool was_autonomous = false;
    {
      auto guard = co_await mode->mutex.lock();
      was_autonomous = is_autonomous(*mode);
    }
    if (was_autonomous) {
      log::info(kCcHandlerTarget, "Transitioning from autonomous mode to online mode.");
      if (hooks->get_latest_wireguard_config) {
        auto fetch = hooks->get_latest_wireguard_config();
      spawn_task(ex, "get_latest_wireguard_config", std::move(fetch));
      }
    }
    auto guard = co_await mode->mutex.lock();
    mode->value = ConnectionMode::Online;
    agent_status::note_mode(ConnectionMode::Online);
  }
}

std::shared_ptr<QueueLink> start_queue_worker_loop(const asio::any_io_executor& ex,
                                                   ConnectionModeCell mode, HandlerContext context,
                                                   std::shared_ptr<const CommandControlHooks> hooks,
                                                   CommandControlTimings timings) {
  auto link = std::make_shared<QueueLink>(QueueLink{
      std::move(mode), std::make_shared<Locked<std::shared_ptr<net::WebSocket>>>(),
      std::make_shared<Locked<std::uint16_t>>(0), std::move(context), std::move(hooks), timings});
  spawn_task(ex, "queue ping task", queue_ping_task(link));
  spawn_task(ex, "queue connection task", queue_connection_task(link));
  spawn_task(ex, "queue reader task", queue_reader_task(link));
  return link;
}

awaitable<void> queue_ping_task(std::shared_ptr<QueueLink> link) {
  // While autonomous there is nothing to ping: the next pass waits for the mode to change
  // instead of waking the device every period.
  auto changes = std::make_shared<ChangeSignal>();
  link->mode->subscribe(changes);
  for (;;) {
    co_await sleep_for(link->timings.ping_period);
    auto seen = changes->version();
    auto mode_guard = co_await link->mode->mutex.lock();
    if (is_autonomous(*link->mode)) {
      mode_guard.release();
      auto wait = changes->wait_past(seen);
      co_await std::move(wait);
      continue;
    }
    auto socket_guard = co_await link->socket->mutex.lock();
    auto counter_guard = co_await link->lost_pings->mutex.lock();
    auto& socket = link->socket->value;
    if (!socket) continue;
    auto& lost = link->lost_pings->value;
    // A Pong that has arrived answers the earlier pings, even while text frames that came
    // before it still wait for the reader.
    if (socket->take_pongs() > 0) lost = 0;
    // Named first (README: Conventions): the default payload argument is a temporary.
    auto ping = socket->send_ping(std::string());
    auto ec = co_await std::move(ping);
    if (ec) {
      log::info(kCcHandlerTarget, "Could not send a ping: {}", ec.message());
      socket->close();
      socket.reset();
      continue;
    }
    ++lost;
    if (lost > kMaxLostPings) {
      log::info(kCcHandlerTarget, "Maximum pings of {} lost", kMaxLostPings);
      socket->close();
      socket.reset();
    }
  }
}

awaitable<void> queue_connection_task(std::shared_ptr<QueueLink> link) {
  // While autonomous the mode is checked again when it changes, not on a timer: an idle
  // device wakes for nothing.
  auto changes = std::make_shared<ChangeSignal>();
  link->mode->subscribe(changes);
  for (;;) {
    auto seen = changes->version();
    auto mode_guard = co_await link->mode->mutex.lock();
    if (is_autonomous(*link->mode)) {
      mode_guard.release();
      auto wait = changes->wait_past(seen);
      co_await std::move(wait);
      continue;
    }
    auto socket_guard = co_await link->socket->mutex.lock();
    if (!link->socket->value) {
      log::info(kCcHandlerTarget, "Reconnecting");
      auto creds = co_await authenticate_to_cloud();
      if (!creds) {
        log::error(kCcHandlerTarget, "Cannot connect to API to open command and control link.");
      } else {
        log::info(kCcHandlerTarget, "Connecting to command and control channel {} at {}",
                  creds->channel, settings::queue_consumer_base_url());
        auto connect = create_web_socket_client(std::move(*creds));
        auto socket = co_await std::move(connect);
        link->socket->value = socket;
        if (socket) {
          auto counter_guard = co_await link->lost_pings->mutex.lock();
          link->lost_pings->value = 0;
        }
      }
    }
    // Both locks stay held through the pause.
    co_await sleep_for(link->timings.connect_pause);
  }
}

namespace {

awaitable<void> handle_frame(QueueLink& link, net::WebSocket& socket, net::WsFrame frame) {
  switch (frame.kind) {
    case net::WsFrame::Kind::Text: {
      auto handle = pre_prepare_message_proc(socket, frame.data, link.hooks->handlers,
                                             link.context);
      co_await std::move(handle);
      break;
    }
    case net::WsFrame::Kind::Pong: {
      auto counter_guard = co_await link.lost_pings->mutex.lock();
      // Only pongs not yet accounted by the ping task: a stale one would hide a lost ping.
      if (socket.take_pongs() > 0) link.lost_pings->value = 0;
      break;
    }
    default:
      break;
  }
}

}  // namespace

awaitable<void> queue_reader_task(std::shared_ptr<QueueLink> link) {
  auto changes = std::make_shared<ChangeSignal>();
  link->mode->subscribe(changes);
  for (;;) {
    auto seen = changes->version();
    auto mode_guard = co_await link->mode->mutex.lock();
    if (is_autonomous(*link->mode)) {
      mode_guard.release();
      auto wait = changes->wait_past(seen);
      co_await std::move(wait);
      continue;
    }
    co_await sleep_for(link->timings.reader_pause);
    auto socket_guard = co_await link->socket->mutex.lock();
    auto socket = link->socket->value;
    if (!socket) continue;
    auto frame = co_await socket->next_frame(link->timings.read_window);
    // Then every frame that has already arrived, one at a time in arrival order: a burst
    // must not wait a pass (and the connection task's pause) per frame.
    while (frame) {
      if (frame->kind == net::WsFrame::Kind::Error || frame->kind == net::WsFrame::Kind::End) {
        break;  // the ping task finds a dead connection
      }
      auto handle = handle_frame(*link, *socket, std::move(*frame));
      co_await std::move(handle);
      auto next = socket->next_frame(std::chrono::milliseconds(0));
      frame = co_await std::move(next);
    }
  }
}

namespace {

// The running program-logs task and the writing side of its stop signal.
struct ProgramLogsTask {
  JoinHandle handle;
  WatchSender<bool> stop;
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
  auto failure = co_await std::move(join);
  if (failure) {
    log::error(kCcHandlerTarget, "Program logs task failed to finish gracefully: {}", *failure);
  } else if (restarting) {
    log::debug(kCcHandlerTarget, "Program logs task stopped gracefully and will be restarted.");
  } else {
    log::debug(kCcHandlerTarget, "Program logs task stopped gracefully.");
  }
}

}  // namespace

awaitable<void> send_program_logs(ConnectionModeCell mode, ChannelManagerHandle manager,
                                  ProgramLogsCurrentCell program_logs_current,
                                  std::shared_ptr<const CommandControlHooks> hooks) {
  auto ex = co_await asio::this_coro::executor;
  // Every change of the two cells, by whoever makes it, wakes this loop at once.
  auto changes = std::make_shared<ChangeSignal>();
  mode->subscribe(changes);
  program_logs_current->subscribe(changes);
  std::optional<ProgramLogsTask> running;
  std::exception_ptr cancelled;
  try {
    for (;;) {
      auto seen = changes->version();
      auto current_mode = co_await mode->get();
      if (current_mode == ConnectionMode::Online) {
        bool current = co_await program_logs_current->get();
        if (!current && running) {
          auto task = std::move(*running);
          running.reset();
          auto stop = stop_program_logs(std::move(task), true);
          co_await std::move(stop);
        }
        if (!running && hooks->start_program_logs) {
          auto [sender, receiver] = make_watch(false);
          co_await program_logs_current->set(true);
          auto body = hooks->start_program_logs(std::move(receiver), manager);
          running.emplace(ProgramLogsTask{spawn_joinable(ex, "program logs", std::move(body)),
                                          std::move(sender)});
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

awaitable<void> send_program_state_to_cloud(ConnectionModeCell mode,
                                            std::shared_ptr<const CommandControlHooks> hooks,
                                            CommandControlTimings timings) {
  Interval interval(co_await asio::this_coro::executor, timings.program_state_period);
  for (;;) {
    co_await interval.tick();
    auto current = co_await mode->get();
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
    // Named first (README: Conventions).
    auto dispatch = parse_and_switch_message(*decoded, handlers, std::move(context));
    co_await std::move(dispatch);
  } catch (const std::exception& e) {
    // A handler that throws must take neither the reader nor a delivery slot with it.
    log::error(kCcHandlerTarget, "Handling a message failed: {}", e.what());
  }
  co_await send_ack(socket, envelope->message_id);
}

}  // namespace zorvane::control
