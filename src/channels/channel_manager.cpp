#include "channels/channel_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "channels/log_payload.h"
#include "core/interval.h"
#include "core/log_targets.h"
#include "core/logging.h"
#include "core/task_group.h"
#include "positions/log_positions.h"

namespace zorvane::channels {

namespace {

std::string_view kind_name(ChannelProviderErr::Kind kind) {
  using K = ChannelProviderErr::Kind;
  switch (kind) {
    case K::WebSocketConnErr: return "WebSocketConnErr";
    case K::UnknownWebSocketTypeReturned: return "UnknownWebSocketTypeReturned";
    case K::CannotSendMsgErr: return "CannotSendMsgErr";
    case K::NoChannelFound: return "NoChannelFound";
    case K::NoGrants: return "NoGrants";
    case K::TimeoutErr: return "TimeoutErr";
    case K::NoAcknowledgmentErr: return "NoAcknowledgmentErr";
    case K::SocketErr: return "SocketErr";
  }
  return "SocketErr";
}

std::string_view display_text(ChannelProviderErr::Kind kind) {
  using K = ChannelProviderErr::Kind;
  switch (kind) {
    case K::WebSocketConnErr: return "WebSocket connection failed: ";
    case K::UnknownWebSocketTypeReturned: return "Unknown type of web socket returned: ";
    case K::CannotSendMsgErr: return "Cannot send message: ";
    case K::NoChannelFound: return "No channel found for the given parameter: ";
    case K::NoGrants: return "No channel grants: ";
    case K::TimeoutErr: return "Timeout error: ";
    case K::NoAcknowledgmentErr: return "No ack received error: ";
    case K::SocketErr: return "Socket error: ";
  }
  return "Socket error: ";
}

// A string literal with the usual escapes, as a debug form shows it.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

ChannelProviderErr make_error(ChannelProviderErr::Kind kind, std::string detail) {
  return ChannelProviderErr{kind, std::move(detail)};
}

}  // namespace

std::string ChannelProviderErr::display() const {
  return std::string(display_text(kind)) + detail;
}

std::string ChannelProviderErr::debug() const {
  return std::string(kind_name(kind)) + "(" + debug_quoted(detail) + ")";
}

struct ChannelManager::State {
  std::shared_ptr<ChannelApiProvider> api;
  ChannelTimings timings;
  std::shared_ptr<ChannelTable> table = std::make_shared<ChannelTable>();
  TaskGroup tasks;
  // Set once the background tasks run: channels opened from then on get a reader.
  std::atomic<bool> running{false};
  asio::any_io_executor executor;  // set with running
};

namespace {

// The message task's work for one channel: waits for the channel's own traffic, holding
// no lock meanwhile, and records each frame under the table and the socket.
awaitable<void> handle_message_processing(std::shared_ptr<ChannelTable> table, std::string name,
                                          SocketCell cell,
                                          std::shared_ptr<net::WebSocket> stream) {
  for (;;) {
    auto next = stream->next_frame();
    net::WsFrame frame = co_await std::move(next);
    // A read error or the end: nothing more will come; the keep-alive decides its fate.
    if (frame.kind == net::WsFrame::Kind::Error || frame.kind == net::WsFrame::Kind::End) {
      co_return;
    }
    auto table_guard = co_await table->mutex.lock();
    auto it = table->value.find(name);
    if (it == table->value.end() || it->second != cell) co_return;  // removed or replaced
    auto socket_guard = co_await cell->mutex.lock();
    cell->value.pings_in_flight = 0;
    if (frame.kind == net::WsFrame::Kind::Text) {
      auto clear = positions::set_refresh_tailing(cell->value.program_id, false,
                                                  kChannelManagerTarget);
      co_await std::move(clear);
    } else if (frame.kind != net::WsFrame::Kind::Pong) {
      log::debug(kChannelManagerTarget, "Unsupported message type received on channel {}.",
                 name);
    }
  }
}

void start_reader(ChannelManager::State& state, const std::string& name, const SocketCell& cell) {
  state.tasks.start(state.executor, "channel messages " + name,
                    handle_message_processing(state.table, name, cell, cell->value.stream));
}

awaitable<void> handle_keep_alives(std::shared_ptr<ChannelTable> table, ChannelTimings timings) {
  for (;;) {
    log::debug(kChannelManagerTarget, "Pinging program channels.");
    co_await sleep_for(timings.keep_alive_period);
    auto table_guard = co_await table->mutex.lock();
    if (log::enabled(log::Level::Debug, kChannelManagerTarget)) {
      std::vector<std::pair<std::string, std::uint16_t>> rows;
      for (auto& [name, cell] : table->value) {
        auto g = co_await cell->mutex.lock();
        rows.emplace_back(name, cell->value.pings_in_flight);
      }
      log::debug(kChannelManagerTarget, "\n{}", channel_table_text(rows));
    }
    for (auto it = table->value.begin(); it != table->value.end();) {
      SocketCell cell = it->second;
      auto socket_guard = co_await cell->mutex.lock();
      Socket& socket = cell->value;
      if (socket.pings_in_flight >= kMaxPingsInFlight) {
        log::debug(kChannelManagerTarget, "Channel '{}' failed to respond after {} pings. Removing it.",
                   it->first, socket.pings_in_flight);
        socket.stream->close();
        it = table->value.erase(it);
        continue;
      }
      auto ping = socket.stream->send_ping(std::string());
      auto ec = co_await std::move(ping);
      if (ec) {
        socket.stream->close();
        it = table->value.erase(it);
        continue;
      }
      if (socket.pings_in_flight == 0) {
        socket.pings_in_flight = 1;
      } else {
        auto raise = positions::set_refresh_tailing(socket.program_id, true, kChannelManagerTarget);
        co_await std::move(raise);
        log::debug(kChannelManagerTarget, "Instructed to re-position the logs for program_id {}",
                   socket.program_id);
        // An asynchronous pause: it holds the table, as the pass does, but no thread.
        co_await sleep_for(timings.reposition_pause);
        ++socket.pings_in_flight;
      }
      ++it;
    }
  }
}

awaitable<void> handle_channels(std::shared_ptr<Locked<ChannelManager>> manager,
                                ProgramLogsCurrentCell program_logs_current,
                                ChannelTimings timings) {
  Interval interval(co_await asio::this_coro::executor, timings.refresh_period);
  for (;;) {
    co_await interval.tick();
    auto guard = co_await manager->mutex.lock();
    auto update = manager->value.update_managed_channels(program_logs_current);
    auto result = co_await std::move(update);
    if (!result) {
      log::debug(kChannelManagerTarget, "Failed to update managed channels: {}",
                 result.error().display());
    }
  }
}

}  // namespace

ChannelManager::ChannelManager() : state_(std::make_shared<State>()) {}

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> api, ChannelTimings timings)
    : state_(std::make_shared<State>()) {
  state_->api = std::move(api);
  state_->timings = timings;
}

const std::shared_ptr<ChannelTable>& ChannelManager::table() const { return state_->table; }

awaitable<ChannelResult<std::shared_ptr<net::WebSocket>>> get_web_socket(std::string url) {
  auto op = net::ws_connect(std::move(url));
  auto connected = co_await std::move(op);
  if (!connected) {
    co_return make_error(ChannelProviderErr::Kind::WebSocketConnErr, connected.error());
  }
  co_return std::move(*connected);
}

awaitable<ChannelResult<void>> ChannelManager::add_managed_channel(
    ChannelGrant grant, ProgramLogsCurrentCell program_logs_current) {
  {
    // Held through the connection attempt.
    auto table_guard = co_await state_->table->mutex.lock();
    if (grant.channel_type.type != kProgramLogChannelKind) {
      co_return make_error(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned,
                           grant.channel_type.type);
    }
    auto connect = get_web_socket(grant.url);
    auto stream = co_await std::move(connect);
    if (!stream) co_return stream.error();
    auto cell = std::make_shared<Locked<Socket>>(
        Socket{std::move(*stream), grant.channel_type.program_id, 0});
    auto& slot = table()->value[grant.channel_name];
    if (slot) {
      // The replaced channel's connection is dropped; its reader ends with it.
      auto old_guard = co_await slot->mutex.lock();
      slot->value.stream->close();
    }
    slot = cell;
    if (state_->running) start_reader(*state_, grant.channel_name, cell);
  }
  co_await program_logs_current->set(false);
  co_return ChannelResult<void>();
}

awaitable<ChannelResult<void>> ChannelManager::initialize(
    ProgramLogsCurrentCell program_logs_current) {
  auto fetch = state_->api->get_channel_grants();
  auto grants = co_await std::move(fetch);
  if (!grants) {
    co_return make_error(ChannelProviderErr::Kind::NoGrants,
                         "Failed to retrieve channel grants during initialisation. The API "
                         "returned no data.");
  }
  for (auto& grant : *grants) {
    auto add = add_managed_channel(std::move(grant), program_logs_current);
    auto added = co_await std::move(add);
    if (!added) co_return added.error();
  }
  auto ex = co_await asio::this_coro::executor;
  {
    auto table_guard = co_await state_->table->mutex.lock();
    state_->executor = ex;
    state_->running = true;
    for (auto& [name, cell] : state_->table->value) start_reader(*state_, name, cell);
  }
  state_->tasks.start(ex, "channel keep-alive",
                      handle_keep_alives(state_->table, state_->timings));
  // The refresh task works on a copy of this manager behind a lock of its own, so that
  // refreshing never waits for the senders' lock on this one.
  auto copy = std::make_shared<Locked<ChannelManager>>(*this);
  state_->tasks.start(ex, "channel refresh",
                      handle_channels(std::move(copy), program_logs_current, state_->timings));
  co_return ChannelResult<void>();
}

awaitable<ChannelResult<void>> ChannelManager::update_managed_channels(
    ProgramLogsCurrentCell program_logs_current) {
  auto fetch = state_->api->get_channel_grants();
  auto grants = co_await std::move(fetch);
  if (!grants) {
    co_return make_error(ChannelProviderErr::Kind::NoGrants, "No channel grants found.");
  }
  for (auto& grant : *grants) {
    auto held = has_channel(grant.channel_name);
    if (co_await std::move(held)) continue;
    log::info(kChannelManagerTarget, "New channel with name {} discovered. Adding to managed list.",
              grant.channel_name);
    auto add = add_managed_channel(std::move(grant), program_logs_current);
    auto added = co_await std::move(add);
    if (!added) co_return added.error();
  }
  co_return ChannelResult<void>();
}

awaitable<bool> ChannelManager::has_channel(std::string name) {
  auto guard = co_await state_->table->mutex.lock();
  co_return state_->table->value.contains(name);
}

awaitable<ChannelResult<void>> ChannelManager::send_program_batch_logs(
    std::string program_id, std::vector<std::string> messages, std::string timestamp) {
  auto& table = state_->table;
  std::vector<std::string> names;
  {
    auto guard = co_await table->mutex.lock();
    for (auto& [name, cell] : table->value) names.push_back(name);
  }
  bool matched = false;
  error_code failure;
  for (auto& name : names) {
    SocketCell cell;
    {
      auto guard = co_await table->mutex.lock();
      auto it = table->value.find(name);
      if (it == table->value.end()) continue;
      cell = it->second;
    }
    auto socket_guard = co_await cell->mutex.lock();
    if (cell->value.program_id != program_id) continue;
    matched = true;
    for (std::size_t start = 0; start < messages.size() && !failure; start += kChunkSize) {
      std::size_t end = std::min(messages.size(), start + kChunkSize);
      std::vector<std::string> chunk(std::make_move_iterator(messages.begin() + start),
                                     std::make_move_iterator(messages.begin() + end));
      auto send = cell->value.stream->send_texts(std::move(chunk));
      failure = co_await std::move(send);
      if (!failure) co_await sleep_for(state_->timings.chunk_pause);
    }
    log::debug(kChannelManagerTarget, "Sent {} logs for batching.", messages.size());
    break;
  }
  if (failure) {
    auto move_back = positions::update_log_position(program_id, timestamp);
    co_await std::move(move_back);
    co_return make_error(ChannelProviderErr::Kind::CannotSendMsgErr, failure.message());
  }
  if (!matched) {
    auto move_back = positions::update_log_position(program_id, timestamp);
    co_await std::move(move_back);
    co_return make_error(ChannelProviderErr::Kind::NoChannelFound, program_id);
  }
  co_return ChannelResult<void>();
}

awaitable<ChannelResult<void>> ChannelManager::send_program_log(std::string program_id,
                                                                std::string message,
                                                                std::string timestamp) {
  auto& table = state_->table;
  auto table_guard = co_await table->mutex.lock();
  auto entries = table->value;
  bool matched = false;
  error_code failure;
  for (auto& [name, cell] : entries) {
    auto socket_guard = co_await cell->mutex.lock();
    if (cell->value.program_id != program_id) continue;
    matched = true;
    auto send = cell->value.stream->send_text(create_payload_text(message, timestamp));
    failure = co_await std::move(send);
    log::debug(kChannelManagerTarget, "sent PROGRAM_LOG: {} with the timestamp: {}", message,
               timestamp);
    break;
  }
  if (!matched) {
    auto move_back = positions::update_log_position(program_id, timestamp);
    co_await std::move(move_back);
    co_return make_error(ChannelProviderErr::Kind::NoChannelFound, program_id);
  }
  if (failure) {
    auto move_back = positions::update_log_position(program_id, timestamp);
    co_await std::move(move_back);
    co_return make_error(ChannelProviderErr::Kind::CannotSendMsgErr, failure.message());
  }
  co_return ChannelResult<void>();
}

awaitable<void> ChannelManager::shutdown() {
  state_->tasks.cancel_all();
  co_await state_->tasks.wait();
  auto guard = co_await state_->table->mutex.lock();
  for (auto& [name, cell] : state_->table->value) cell->value.stream->close();
  state_->table->value.clear();
}

std::string channel_table_text(const std::vector<std::pair<std::string, std::uint16_t>>& rows) {
  std::string h1 = "Channel", h2 = "Pings in flight";
  std::size_t w1 = h1.size(), w2 = h2.size();
  std::vector<std::pair<std::string, std::string>> cells;
  for (auto& [name, count] : rows) {
    cells.emplace_back(name, std::to_string(count));
    w1 = std::max(w1, name.size());
    w2 = std::max(w2, cells.back().second.size());
  }
  auto rule = [&](char c) {
    return "+" + std::string(w1 + 2, c) + "+" + std::string(w2 + 2, c) + "+\n";
  };
  auto row = [&](const std::string& a, const std::string& b) {
    return fmt::format("| {:<{}} | {:<{}} |\n", a, w1, b, w2);
  };
  std::string out = rule('-') + row(h1, h2) + rule('=');
  for (auto& [a, b] : cells) out += row(a, b) + rule('-');
  out.pop_back();  // the last rule's newline
  return out;
}

}  // namespace zorvane::channels
